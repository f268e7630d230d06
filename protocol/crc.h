// CRC-8/MAXIM (Dallas 1-Wire): reflected polynomial 0x8C, initial value 0,
// no final xor. Check value over "123456789" is 0xA1.
#ifndef PKM_PROTOCOL_CRC_H
#define PKM_PROTOCOL_CRC_H

#include <cstddef>
#include <cstdint>

namespace pkm::protocol {

// One checksum step. Depends only on byte ^ crc, so the order of the two
// arguments does not matter.
constexpr uint8_t crc8_step(uint8_t byte, uint8_t crc) {
    for (int i = 0; i < 8; ++i) {
        const bool mix = ((crc ^ byte) & 0x01) != 0;
        crc = static_cast<uint8_t>(crc >> 1);
        if (mix) crc ^= 0x8C;
        byte = static_cast<uint8_t>(byte >> 1);
    }
    return crc;
}

// The step for every value of byte ^ crc, so that a frame costs one look-up
// a byte: the receiver checks each burst it gathers, the exchange each reply.
struct Crc8Table {
    uint8_t entry[256];
    constexpr Crc8Table() : entry{} {
        for (int i = 0; i < 256; ++i) entry[i] = crc8_step(static_cast<uint8_t>(i), 0);
    }
};
inline constexpr Crc8Table kCrc8Table{};

constexpr uint8_t crc8(const uint8_t* data, std::size_t count) {
    uint8_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) crc = kCrc8Table.entry[data[i] ^ crc];
    return crc;
}

}  // namespace pkm::protocol

#endif
