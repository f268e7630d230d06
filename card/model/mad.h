// The MIFARE Application Directory: which application owns which sector.
// MAD1 is sector 0's blocks 1 and 2; MAD2, on a 4K card, sector 16's blocks
// 64 to 66. Each starts with a CRC-8 and an info byte, then one 2-byte
// application ID a sector, its application code first, then its function
// cluster. Byte 9 of sector 0's trailer (the general purpose byte) says
// whether a directory is there and which version it is.
#ifndef PKM_CARD_MODEL_MAD_H
#define PKM_CARD_MODEL_MAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pkm::card {

constexpr int kMad1Bytes = 32;  // blocks 1 and 2
constexpr int kMad2Bytes = 48;  // blocks 64, 65 and 66
constexpr int kMad1FirstBlock = 1;
constexpr int kMad2FirstBlock = 64;
constexpr int kMad2Sector = 16;
// The public key A of the directory sectors.
constexpr uint8_t kMadKeyA[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

// CRC-8, polynomial 0x1D, preset 0xC7, most significant bit first, no
// final XOR: the directory's check over every byte after the CRC itself.
uint8_t mad_crc(const uint8_t* data, std::size_t n);

// The general purpose byte: bit 7 a directory is there, bit 6 a
// multi-application card, bits 1..0 its version (1 MAD1, 2 MAD2).
struct MadPresence {
    bool present = false;
    bool multi_application = false;
    int version = 0;
};
MadPresence mad_presence(uint8_t general_purpose_byte);

struct MadEntry {
    int sector;
    uint16_t aid;  // function cluster << 8 | application code
};

struct Mad {
    int version = 1;             // 1: sector 0; 2: sector 16
    uint8_t crc = 0;             // as stored, and equal to the one computed
    uint8_t info = 0;
    int publisher_sector = 0;    // info bits 0..5; 0 for none
    std::vector<MadEntry> entries;  // sectors 1..15, or 17..39
};

// Decodes MAD1 from the 32 bytes of blocks 1 and 2, or MAD2 from the 48 of
// blocks 64 to 66. False with *why when the stored CRC is not the one
// computed (both named).
bool decode_mad(int version, const uint8_t* bytes, Mad* out, std::string* why);

// The meaning of a well-known application ID, else nullptr: the six
// special IDs 0x0000..0x0005 and the NFC Forum's NDEF (0xE103).
const char* aid_meaning(uint16_t aid);

}  // namespace pkm::card

#endif
