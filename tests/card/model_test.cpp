// The card model against the datasheet's tables, written out here the way
// the datasheet prints them, for every data-block and trailer condition.
#include "card/model/card.h"
#include "card/model/card_types.h"
#include "card/model/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace pkm::card;

// "AB", "A", "B" or "-".
std::string text(Grant g) {
    switch (g) {
        case kKeyAOrB:
            return "AB";
        case kKeyA:
            return "A";
        case kKeyB:
            return "B";
        default:
            return "-";
    }
}

uint8_t condition(const char* bits) {
    return static_cast<uint8_t>((bits[0] - '0') << 2 | (bits[1] - '0') << 1 | (bits[2] - '0'));
}

TEST(CardAccess, DataBlocksOfEveryCondition) {
    // C1C2C3: read, write, increment, decrement/transfer/restore
    const char* const table[8][5] = {
        {"000", "AB", "AB", "AB", "AB"}, {"010", "AB", "-", "-", "-"},
        {"100", "AB", "B", "-", "-"},    {"110", "AB", "B", "B", "AB"},
        {"001", "AB", "-", "-", "AB"},   {"011", "B", "B", "-", "-"},
        {"101", "B", "-", "-", "-"},     {"111", "-", "-", "-", "-"},
    };
    for (const auto& row : table) {
        const DataAccess d = data_access(condition(row[0]));
        EXPECT_EQ(text(d.read), row[1]) << row[0];
        EXPECT_EQ(text(d.write), row[2]) << row[0];
        EXPECT_EQ(text(d.increment), row[3]) << row[0];
        EXPECT_EQ(text(d.decrement), row[4]) << row[0];
    }
}

TEST(CardAccess, TrailerOfEveryCondition) {
    // C1C2C3: key A read, write; access bits read, write; key B read, write;
    // key B readable (then it is no key); access bits frozen for good
    struct Row {
        const char* bits;
        const char* grants[6];
        bool b_readable, frozen;
    };
    const Row table[8] = {
        {"000", {"-", "A", "A", "-", "A", "A"}, true, true},
        {"010", {"-", "-", "A", "-", "A", "-"}, true, true},
        {"100", {"-", "B", "AB", "-", "-", "B"}, false, true},
        {"110", {"-", "-", "AB", "-", "-", "-"}, false, true},
        {"001", {"-", "A", "A", "A", "A", "A"}, true, false},
        {"011", {"-", "B", "AB", "B", "-", "B"}, false, false},
        {"101", {"-", "-", "AB", "B", "-", "-"}, false, false},
        {"111", {"-", "-", "AB", "-", "-", "-"}, false, true},
    };
    for (const Row& row : table) {
        const TrailerAccess t = trailer_access(condition(row.bits));
        const Grant got[6] = {t.key_a_read, t.key_a_write, t.bits_read,
                              t.bits_write, t.key_b_read,  t.key_b_write};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(text(got[i]), row.grants[i]) << row.bits << " " << i;
        const AccessBits bits{{0, 0, 0, condition(row.bits)}};
        EXPECT_EQ(key_b_readable(bits), row.b_readable) << row.bits;
        EXPECT_EQ(access_bits_frozen(bits), row.frozen) << row.bits;
        EXPECT_TRUE(may_authenticate(bits, KeyType::kA)) << row.bits;
        EXPECT_EQ(may_authenticate(bits, KeyType::kB), !row.b_readable) << row.bits;
        // Where key B is data, a "B" in the data tables grants nothing.
        EXPECT_EQ(permits(bits, kKeyB, KeyType::kB), !row.b_readable) << row.bits;
        EXPECT_TRUE(permits(bits, kKeyAOrB, KeyType::kA)) << row.bits;
    }
}

const uint8_t kTransport[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(CardAccessBits, TransportConfigurationAndEveryEncodingRoundTrips) {
    AccessBits bits{};
    ASSERT_TRUE(decode_access_bits(kTransport, &bits));
    EXPECT_EQ(bits.c[0], 0);
    EXPECT_EQ(bits.c[1], 0);
    EXPECT_EQ(bits.c[2], 0);
    EXPECT_EQ(bits.c[3], 1);
    for (int v = 0; v < 8 * 8 * 8 * 8; ++v) {
        const AccessBits in{
            {uint8_t(v & 7), uint8_t(v >> 3 & 7), uint8_t(v >> 6 & 7), uint8_t(v >> 9 & 7)}};
        uint8_t t[16] = {};
        encode_access_bits(in, t);
        AccessBits out{};
        ASSERT_TRUE(decode_access_bits(t, &out)) << v;
        EXPECT_EQ(std::memcmp(in.c, out.c, 4), 0) << v;
        // Any single flipped bit breaks an inverted copy.
        for (int bit = 0; bit < 24; ++bit) {
            uint8_t bad[16];
            std::memcpy(bad, t, 16);
            bad[6 + bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
            EXPECT_FALSE(decode_access_bits(bad, &out)) << v << " bit " << bit;
        }
    }
}

// Each part of a trailer is read from, and written to, its own bytes.
TEST(CardTrailer, AccessorsReachTheirOwnBytes) {
    uint8_t t[kBlockSize];
    for (int i = 0; i < kBlockSize; ++i) t[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(key_a_of(t), (Key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_EQ(access_bytes(t)[0], 0xA6);
    EXPECT_EQ(access_bytes(t)[kAccessSize - 1], 0xA8);
    EXPECT_EQ(user_byte(t), 0xA9);
    EXPECT_EQ(key_b_of(t), (Key{0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF}));

    put_key_a(t, Key{1, 2, 3, 4, 5, 6});
    put_key_b(t, Key{7, 8, 9, 10, 11, 12});
    user_byte(t) = 0x69;
    const uint8_t want[kBlockSize] = {1, 2, 3, 4, 5, 6, 0xA6, 0xA7, 0xA8, 0x69, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(0, std::memcmp(t, want, sizeof want));
}

TEST(CardRead, ShowsKeyANeverAndKeyBOnlyWhereReadable) {
    struct Case {
        uint8_t trailer_condition;
        KeyType auth;
        bool shows_b;
    };
    const Case cases[] = {
        {1, KeyType::kA, true},   // transport: key B is data
        {0, KeyType::kA, true},   {2, KeyType::kA, true},  {3, KeyType::kA, false},
        {3, KeyType::kB, false},  {4, KeyType::kB, false}, {7, KeyType::kA, false},
        {1, KeyType::kB, false},  // key B cannot authenticate there: nothing to show
    };
    for (const Case& c : cases) {
        uint8_t stored[16];
        std::memcpy(stored, kTransport, 16);
        std::memcpy(stored, "\xA0\xA1\xA2\xA3\xA4\xA5", 6);
        std::memcpy(stored + 10, "\xB0\xB1\xB2\xB3\xB4\xB5", 6);
        encode_access_bits(AccessBits{{0, 0, 0, c.trailer_condition}}, stored);
        uint8_t shown[16];
        trailer_as_read(stored, c.auth, shown);
        const uint8_t zeros[6] = {};
        EXPECT_EQ(std::memcmp(shown, zeros, 6), 0);
        EXPECT_EQ(std::memcmp(shown + 6, stored + 6, 4), 0);
        EXPECT_EQ(std::memcmp(shown + 10, c.shows_b ? stored + 10 : zeros, 6), 0)
            << int(c.trailer_condition);
    }
}

TEST(CardTrailerWrite, EachPartFollowsItsOwnGrant) {
    // 011: keys and access bits by key B only; 001: all by key A.
    const AccessBits b_writes{{0, 0, 0, 3}}, a_writes{{0, 0, 0, 1}}, frozen{{0, 0, 0, 0}};
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(trailer_byte_writable(b_writes, i, KeyType::kB)) << i;
        EXPECT_FALSE(trailer_byte_writable(b_writes, i, KeyType::kA)) << i;
        EXPECT_TRUE(trailer_byte_writable(a_writes, i, KeyType::kA)) << i;
        EXPECT_FALSE(trailer_byte_writable(a_writes, i, KeyType::kB)) << i;
        EXPECT_EQ(trailer_byte_writable(frozen, i, KeyType::kA), i < 6 || i >= 10) << i;
    }
}

TEST(CardLayout, TrailersKeysAndSectors) {
    EXPECT_EQ(kSize, 1024);
    EXPECT_EQ(trailer_of(0), 3);
    EXPECT_EQ(trailer_of(15), 63);
    EXPECT_EQ(trailer_for(41), 43);
    EXPECT_EQ(sector_of(63), 15);
    EXPECT_EQ(first_block(5), 20);
    int trailers = 0, key_bytes = 0;
    for (int b = 0; b < kBlocks; ++b) trailers += is_trailer(b);
    for (int i = 0; i < kBlockSize; ++i) key_bytes += is_key_byte(i);
    EXPECT_EQ(trailers, kSectors);
    EXPECT_EQ(key_bytes, 12);
}

// Mini, 1K and 4K as the published table gives them, and the 4K card's
// sectors of 16 blocks, whose access bits govern five data blocks each.
TEST(CardGeometry, EverySizeWithItsSectorsBlocksSakAndAtqa) {
    const struct {
        CardSize size;
        const char* name;
        int sectors, blocks, bytes, sak, atqa, last_trailer;
    } table[] = {
        {CardSize::kMini, "Mini", 5, 20, 320, 0x09, 0x0004, 19},
        {CardSize::k1K, "1K", 16, 64, 1024, 0x08, 0x0004, 63},
        {CardSize::k4K, "4K", 40, 256, 4096, 0x18, 0x0002, 255},
    };
    for (const auto& row : table) {
        const Geometry& g = geometry(row.size);
        EXPECT_STREQ(g.name, row.name);
        EXPECT_EQ(g.sectors, row.sectors) << row.name;
        EXPECT_EQ(g.blocks, row.blocks) << row.name;
        EXPECT_EQ(g.bytes, row.bytes) << row.name;
        EXPECT_EQ(own_answer(row.size).sak, row.sak) << row.name;
        EXPECT_EQ(own_answer(row.size).atqa, row.atqa) << row.name;
        EXPECT_EQ(trailer_of(g.sectors - 1), row.last_trailer) << row.name;
        // Every block belongs to exactly one sector, the sectors tile the card.
        int trailers = 0;
        for (int b = 0; b < g.blocks; ++b) {
            const int s = sector_of(b);
            ASSERT_LT(s, g.sectors) << row.name << " block " << b;
            EXPECT_GE(b, first_block(s));
            EXPECT_LE(b, trailer_of(s));
            trailers += is_trailer(b);
        }
        EXPECT_EQ(trailers, g.sectors) << row.name;
        CardSize by;
        ASSERT_TRUE(size_from_sak(row.sak, &by));
        EXPECT_EQ(by, row.size);
        ASSERT_TRUE(size_from_bytes(row.bytes, &by));
        EXPECT_EQ(by, row.size);
    }
    CardSize unknown;
    for (uint8_t sak : {0x98, 0x89, 0x00, 0x20}) EXPECT_FALSE(size_from_sak(sak, &unknown)) << int(sak);
    EXPECT_FALSE(size_from_bytes(1000, &unknown));

    // The 4K card's large sectors.
    EXPECT_EQ(first_block(31), 124);
    EXPECT_EQ(trailer_of(31), 127);
    EXPECT_EQ(first_block(32), 128);
    EXPECT_EQ(trailer_of(32), 143);
    EXPECT_EQ(first_block(39), 240);
    EXPECT_EQ(sector_of(143), 32);
    EXPECT_EQ(sector_of(144), 33);
    EXPECT_EQ(blocks_in_sector(31), 4);
    EXPECT_EQ(blocks_in_sector(32), 16);
    EXPECT_FALSE(is_trailer(131));
    EXPECT_TRUE(is_trailer(143));
    // Access groups: blocks 0-4, 5-9, 10-14 of the sector, then the trailer.
    const int groups[16] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(access_group(240 + i), groups[i]) << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(access_group(124 + i), i) << i;
}

// The card-type reply's 8 info bytes, as block 0 holds them too: UID,
// check byte, SAK, ATQA low byte first. Distinct bytes, so a field read
// from the wrong place shows.
TEST(CardTypes, TheReplyDecodesAndEncodesByteForByte) {
    const uint8_t info[8] = {0x11, 0x22, 0x33, 0x44, 0x11 ^ 0x22 ^ 0x33 ^ 0x44, 0x18, 0x02, 0x00};
    const CardTypeReply r = decode_card_type_reply(info);
    EXPECT_EQ(hex(r.uid, 4, ""), "11223344");
    EXPECT_EQ(r.check_byte, 0x11 ^ 0x22 ^ 0x33 ^ 0x44);
    EXPECT_TRUE(r.check_byte_matches());
    EXPECT_EQ(r.sak, 0x18);
    EXPECT_EQ(r.atqa, 0x0002);
    EXPECT_TRUE(r.uid_complete());
    uint8_t back[8] = {};
    encode_card_type_reply(r, back);
    EXPECT_EQ(std::memcmp(back, info, 8), 0);

    uint8_t wrong[8];
    std::memcpy(wrong, info, 8);
    wrong[4] ^= 1;
    EXPECT_FALSE(decode_card_type_reply(wrong).check_byte_matches());
    // ATQA bits 7..6: a UID longer than 4 bytes (0x0044, 0x0042, 0x0084).
    for (uint16_t atqa : {0x0044, 0x0042, 0x0084}) {
        const uint8_t longer[8] = {1, 2, 3, 4, 4, 0x08, static_cast<uint8_t>(atqa), 0};
        EXPECT_FALSE(decode_card_type_reply(longer).uid_complete()) << atqa;
    }
}

// One table names the card and, for a MIFARE Classic, its size; a SAK no
// Classic row sizes leaves the size to the user.
TEST(CardTypes, TheTableNamesCardsAndSizesClassicOnes) {
    const struct {
        uint16_t atqa;
        uint8_t sak;
        const char* name;  // nullptr: not known
        int size;          // -1: none
    } cases[] = {
        {0x0004, 0x08, "MIFARE Classic 1K", static_cast<int>(CardSize::k1K)},
        {0x0044, 0x08, "MIFARE Classic 1K (7-byte UID)", static_cast<int>(CardSize::k1K)},
        {0x0002, 0x18, "MIFARE Classic 4K", static_cast<int>(CardSize::k4K)},
        {0x0004, 0x09, "MIFARE Mini", static_cast<int>(CardSize::kMini)},
        {0x0004, 0x88, "MIFARE Classic 1K (Infineon)", static_cast<int>(CardSize::k1K)},
        {0x0004, 0x28,
         "MIFARE Classic 1K behind a second (ISO 14443-4) interface: a dual-interface card or a "
         "phone",
         static_cast<int>(CardSize::k1K)},
        {0x0002, 0x38,
         "MIFARE Classic 4K behind a second (ISO 14443-4) interface: a dual-interface card or a "
         "phone",
         static_cast<int>(CardSize::k4K)},
        {0x0042, 0x18, "MIFARE Classic 4K (7-byte UID)", static_cast<int>(CardSize::k4K)},
        // What some 4K cards store in block 0, and not what one answers.
        {0x0002, 0x98, "not a MIFARE Classic answer (another maker's smart card)", -1},
        {0x0004, 0x89, nullptr, -1},
        {0x0344, 0x20, "MIFARE DESFire", -1},
        {0x0004, 0x20, "ISO 14443-4 card (MIFARE Plus, DESFire or a smart card)", -1},
        {0x0004, 0x77, nullptr, -1},
    };
    for (const auto& c : cases) {
        const CardType* t = card_type(c.atqa, c.sak);
        if (c.name) {
            ASSERT_NE(t, nullptr) << c.name;
            EXPECT_STREQ(t->name, c.name);
        } else {
            EXPECT_EQ(t, nullptr) << int(c.sak);
        }
        CardSize size;
        EXPECT_EQ(size_from_sak(c.sak, &size), c.size >= 0) << int(c.sak);
        if (c.size >= 0) {
            EXPECT_EQ(static_cast<int>(size), c.size) << int(c.sak);
        }
    }
    // Each size's own answer names a card of that size.
    for (CardSize s : kCardSizes) {
        const CardType& own = own_answer(s);
        CardSize by;
        ASSERT_TRUE(size_from_sak(own.sak, &by));
        EXPECT_EQ(by, s);
        EXPECT_EQ(card_type(own.atqa, own.sak), &own);
    }
}

}  // namespace
