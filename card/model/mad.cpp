#include "card/model/mad.h"

#include <cstdio>

namespace pkm::card {

uint8_t mad_crc(const uint8_t* data, std::size_t n) {
    uint8_t crc = 0xC7;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x1D : crc << 1);
    }
    return crc;
}

MadPresence mad_presence(uint8_t gpb) {
    MadPresence p;
    p.present = (gpb & 0x80) != 0;
    p.multi_application = (gpb & 0x40) != 0;
    p.version = gpb & 0x03;
    return p;
}

namespace {
std::string byte_hex(uint8_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}
}  // namespace

bool decode_mad(int version, const uint8_t* bytes, Mad* out, std::string* why) {
    const int size = version == 2 ? kMad2Bytes : kMad1Bytes;
    const uint8_t computed = mad_crc(bytes + 1, static_cast<std::size_t>(size - 1));
    if (computed != bytes[0]) {
        *why = std::string("MAD") + (version == 2 ? "2" : "1") + ": its CRC is " +
               byte_hex(bytes[0]) + ", but its bytes give " + byte_hex(computed) +
               ": not a directory, or a damaged one";
        return false;
    }
    Mad mad;
    mad.version = version == 2 ? 2 : 1;
    mad.crc = bytes[0];
    mad.info = bytes[1];
    mad.publisher_sector = bytes[1] & 0x3F;
    const int first = mad.version == 2 ? kMad2Sector + 1 : 1;
    const int count = (size - 2) / 2;
    for (int i = 0; i < count; ++i)
        mad.entries.push_back(
            {first + i, static_cast<uint16_t>(bytes[3 + 2 * i] << 8 | bytes[2 + 2 * i])});
    *out = mad;
    return true;
}

const char* aid_meaning(uint16_t aid) {
    switch (aid) {
        case 0x0000: return "free";
        case 0x0001: return "defect";
        case 0x0002: return "reserved";
        case 0x0003: return "additional directory information";
        case 0x0004: return "cardholder information";
        case 0x0005: return "not applicable (beyond the card's memory)";
        case 0xE103: return "NDEF (NFC Forum)";
        default: return nullptr;
    }
}

}  // namespace pkm::card
