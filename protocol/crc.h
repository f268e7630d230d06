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

constexpr uint8_t crc8(const uint8_t* data, std::size_t count) {
    uint8_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) crc = crc8_step(data[i], crc);
    return crc;
}

}  // namespace pkm::protocol

#endif
