#include "card/model/card.h"

#include <cstring>

namespace pkm::card {
namespace {

// Indexed by the condition C1 << 2 | C2 << 1 | C3, as the datasheet gives
// them.
constexpr DataAccess kData[8] = {
    /* 000 */ {kKeyAOrB, kKeyAOrB, kKeyAOrB, kKeyAOrB},
    /* 001 */ {kKeyAOrB, kNever, kNever, kKeyAOrB},
    /* 010 */ {kKeyAOrB, kNever, kNever, kNever},
    /* 011 */ {kKeyB, kKeyB, kNever, kNever},
    /* 100 */ {kKeyAOrB, kKeyB, kNever, kNever},
    /* 101 */ {kKeyB, kNever, kNever, kNever},
    /* 110 */ {kKeyAOrB, kKeyB, kKeyB, kKeyAOrB},
    /* 111 */ {kNever, kNever, kNever, kNever},
};

constexpr TrailerAccess kTrailer[8] = {
    //          key A read, write; access bits read, write; key B read, write
    /* 000 */ {kNever, kKeyA, kKeyA, kNever, kKeyA, kKeyA},
    /* 001 */ {kNever, kKeyA, kKeyA, kKeyA, kKeyA, kKeyA},
    /* 010 */ {kNever, kNever, kKeyA, kNever, kKeyA, kNever},
    /* 011 */ {kNever, kKeyB, kKeyAOrB, kKeyB, kNever, kKeyB},
    /* 100 */ {kNever, kKeyB, kKeyAOrB, kNever, kNever, kKeyB},
    /* 101 */ {kNever, kNever, kKeyAOrB, kKeyB, kNever, kNever},
    /* 110 */ {kNever, kNever, kKeyAOrB, kNever, kNever, kNever},
    /* 111 */ {kNever, kNever, kKeyAOrB, kNever, kNever, kNever},
};

}  // namespace

namespace {
constexpr Geometry kGeometries[] = {
    {CardSize::kMini, "Mini", 5, 20, 320},
    {CardSize::k1K, "1K", 16, 64, 1024},
    {CardSize::k4K, "4K", 40, 256, 4096},
};
}  // namespace

const Geometry& geometry(CardSize size) { return kGeometries[static_cast<int>(size)]; }

bool size_from_bytes(int bytes, CardSize* out) {
    for (const Geometry& g : kGeometries)
        if (g.bytes == bytes) {
            *out = g.size;
            return true;
        }
    return false;
}

bool decode_access_bits(const uint8_t* trailer, AccessBits* out) {
    const uint8_t b6 = trailer[6], b7 = trailer[7], b8 = trailer[8];
    const uint8_t c1 = b7 >> 4, c2 = b8 & 15, c3 = b8 >> 4;
    const uint8_t nc1 = b6 & 15, nc2 = b6 >> 4, nc3 = b7 & 15;
    if ((c1 ^ nc1) != 15 || (c2 ^ nc2) != 15 || (c3 ^ nc3) != 15) return false;
    for (int i = 0; i < 4; ++i)
        out->c[i] =
            static_cast<uint8_t>(((c1 >> i) & 1) << 2 | ((c2 >> i) & 1) << 1 | ((c3 >> i) & 1));
    return true;
}

void encode_access_bits(const AccessBits& bits, uint8_t* trailer) {
    uint8_t c1 = 0, c2 = 0, c3 = 0;
    for (int i = 0; i < 4; ++i) {
        c1 |= static_cast<uint8_t>(((bits.c[i] >> 2) & 1) << i);
        c2 |= static_cast<uint8_t>(((bits.c[i] >> 1) & 1) << i);
        c3 |= static_cast<uint8_t>((bits.c[i] & 1) << i);
    }
    trailer[6] = static_cast<uint8_t>((~c2 & 15) << 4 | (~c1 & 15));
    trailer[7] = static_cast<uint8_t>(c1 << 4 | (~c3 & 15));
    trailer[8] = static_cast<uint8_t>(c3 << 4 | c2);
}

DataAccess data_access(uint8_t condition) { return kData[condition & 7]; }
TrailerAccess trailer_access(uint8_t condition) { return kTrailer[condition & 7]; }

bool key_b_readable(const AccessBits& bits) {
    return trailer_access(bits.c[3]).key_b_read != kNever;
}

bool may_authenticate(const AccessBits& bits, KeyType k) {
    return k == KeyType::kA || !key_b_readable(bits);
}

bool permits(const AccessBits& bits, Grant g, KeyType k) {
    return grants(g, k) && may_authenticate(bits, k);
}

bool access_bits_frozen(const AccessBits& bits) {
    return trailer_access(bits.c[3]).bits_write == kNever;
}

void trailer_as_read(const uint8_t* stored, KeyType k, uint8_t* shown) {
    std::memcpy(shown, stored, kBlockSize);
    std::memset(shown + kKeyAOffset, 0, kCardKeySize);
    AccessBits bits;
    const bool readable = decode_access_bits(stored, &bits) &&
                          permits(bits, trailer_access(bits.c[3]).key_b_read, k);
    if (!readable) std::memset(shown + kKeyBOffset, 0, kCardKeySize);
}

bool trailer_byte_writable(const AccessBits& bits, int i, KeyType k) {
    const TrailerAccess t = trailer_access(bits.c[3]);
    const Grant g = i < kAccessOffset ? t.key_a_write : i < kKeyBOffset ? t.bits_write : t.key_b_write;
    return permits(bits, g, k);
}

}  // namespace pkm::card
