// The application directory and value blocks as the card layouts give
// them: directories written byte by byte from the layout, with their CRC,
// and value blocks with each copy spoilt in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "card/model/mad.h"
#include "card/model/value_block.h"

namespace pkm::card {
namespace {

// A directory of `ids` (application code first), with its info byte and
// the CRC computed over the rest, as a card holds it.
std::vector<uint8_t> directory(int version, uint8_t info, uint16_t id) {
    std::vector<uint8_t> d(version == 2 ? kMad2Bytes : kMad1Bytes);
    d[1] = info;
    for (std::size_t i = 2; i + 1 < d.size(); i += 2) {
        d[i] = static_cast<uint8_t>(id);
        d[i + 1] = static_cast<uint8_t>(id >> 8);
    }
    d[0] = mad_crc(d.data() + 1, d.size() - 1);
    return d;
}

TEST(Mad, CrcMatchesTheNfcForumCardsDirectory) {
    // Blocks 1 and 2 of an NFC-Forum-formatted 1K card: 14 01, then 03 E1
    // fifteen times.
    std::vector<uint8_t> mad1 = {0x14, 0x01};
    for (int i = 0; i < 15; ++i) mad1.insert(mad1.end(), {0x03, 0xE1});
    EXPECT_EQ(mad_crc(mad1.data() + 1, 31), 0x14);
    std::vector<uint8_t> mad2 = {0x00};
    for (int i = 0; i < 23; ++i) mad2.insert(mad2.end(), {0x03, 0xE1});
    EXPECT_EQ(mad_crc(mad2.data(), 47), 0x9E);
    // A reflected CRC, or another preset, gives other values.
    EXPECT_NE(mad_crc(mad1.data() + 2, 30), 0x14);

    Mad mad;
    std::string why;
    ASSERT_TRUE(decode_mad(1, mad1.data(), &mad, &why)) << why;
    EXPECT_EQ(mad.version, 1);
    EXPECT_EQ(mad.publisher_sector, 1);
    ASSERT_EQ(mad.entries.size(), 15u);
    EXPECT_EQ(mad.entries.front().sector, 1);
    EXPECT_EQ(mad.entries.back().sector, 15);
    for (const MadEntry& e : mad.entries) EXPECT_EQ(e.aid, 0xE103);
    EXPECT_STREQ(aid_meaning(mad.entries[0].aid), "NDEF (NFC Forum)");
}

TEST(Mad, Mad2ListsSectors17To39AndKeepsEachId) {
    std::vector<uint8_t> d = directory(2, 0x00, 0x0000);
    // Sector 17 cardholder information, 18 defect, 39 not applicable, 20 an
    // application of cluster 0x48, code 0x07 (stored 07 48).
    const auto put = [&](int sector, uint16_t id) {
        d[static_cast<std::size_t>(2 + 2 * (sector - 17))] = static_cast<uint8_t>(id);
        d[static_cast<std::size_t>(3 + 2 * (sector - 17))] = static_cast<uint8_t>(id >> 8);
    };
    put(17, 0x0004);
    put(18, 0x0001);
    put(20, 0x4807);
    put(39, 0x0005);
    d[0] = mad_crc(d.data() + 1, d.size() - 1);
    Mad mad;
    std::string why;
    ASSERT_TRUE(decode_mad(2, d.data(), &mad, &why)) << why;
    ASSERT_EQ(mad.entries.size(), 23u);
    EXPECT_EQ(mad.entries[0].sector, 17);
    EXPECT_EQ(mad.entries[22].sector, 39);
    EXPECT_EQ(mad.entries[0].aid, 0x0004);
    EXPECT_EQ(mad.entries[1].aid, 0x0001);
    EXPECT_EQ(mad.entries[2].aid, 0x0000);
    EXPECT_EQ(mad.entries[3].aid, 0x4807);
    EXPECT_EQ(mad.entries[22].aid, 0x0005);
    EXPECT_EQ(aid_meaning(0x4807), nullptr);
}

TEST(Mad, AWrongCrcIsRefusedNamingBothValues) {
    for (int version : {1, 2}) {
        std::vector<uint8_t> d = directory(version, 0x01, 0xE103);
        d[0] ^= 0x01;
        Mad mad;
        mad.info = 0x77;
        std::string why;
        EXPECT_FALSE(decode_mad(version, d.data(), &mad, &why));
        EXPECT_NE(why.find("CRC"), std::string::npos) << why;
        char stored[3];
        std::snprintf(stored, sizeof stored, "%02X", d[0]);
        EXPECT_NE(why.find(stored), std::string::npos) << why;
        EXPECT_EQ(mad.info, 0x77);  // nothing decoded
        // A changed ID is caught as well as a changed CRC.
        d = directory(version, 0x01, 0xE103);
        d[d.size() - 1] ^= 0x80;
        EXPECT_FALSE(decode_mad(version, d.data(), &mad, &why));
    }
}

TEST(Mad, SpecialIdsHaveTheirMeaningsAndTheGeneralPurposeByteItsBits) {
    const struct {
        uint16_t aid;
        const char* meaning;
    } ids[] = {{0x0000, "free"},
               {0x0001, "defect"},
               {0x0002, "reserved"},
               {0x0003, "additional directory information"},
               {0x0004, "cardholder information"},
               {0x0005, "not applicable (beyond the card's memory)"},
               {0xE103, "NDEF (NFC Forum)"}};
    for (const auto& c : ids) EXPECT_STREQ(aid_meaning(c.aid), c.meaning) << c.aid;
    EXPECT_EQ(aid_meaning(0x0006), nullptr);
    EXPECT_EQ(aid_meaning(0x03E1), nullptr);  // the bytes the wrong way round

    const MadPresence nfc = mad_presence(0xC1);
    EXPECT_TRUE(nfc.present);
    EXPECT_TRUE(nfc.multi_application);
    EXPECT_EQ(nfc.version, 1);
    const MadPresence v2 = mad_presence(0x82);
    EXPECT_TRUE(v2.present);
    EXPECT_FALSE(v2.multi_application);
    EXPECT_EQ(v2.version, 2);
    EXPECT_FALSE(mad_presence(0x69).present);  // the transport trailer's byte
    EXPECT_FALSE(mad_presence(0x41).present);
}

TEST(ValueBlock, RoundTripsAndNamesEachCopyThatDisagrees) {
    for (int32_t value : {0, 1, -1, 100, 0x7FFFFFFF, static_cast<int32_t>(0x80000000), 0x01020304}) {
        uint8_t b[16];
        encode_value_block(value, 0x05, b);
        const ValueBlock v = decode_value_block(b);
        EXPECT_TRUE(v.valid()) << value;
        EXPECT_EQ(v.value, value);
        EXPECT_EQ(v.address, 0x05);
    }
    // 100 at address 5, as a card holds it.
    const uint8_t hundred[16] = {0x64, 0, 0, 0, 0x9B, 0xFF, 0xFF, 0xFF,
                                 0x64, 0, 0, 0, 0x05, 0xFA, 0x05, 0xFA};
    uint8_t b[16];
    encode_value_block(100, 5, b);
    EXPECT_EQ(std::memcmp(b, hundred, 16), 0);

    const struct {
        int byte;
        bool ValueCopies::*broken;
    } spoilt[] = {{4, &ValueCopies::value_inverse}, {7, &ValueCopies::value_inverse},
                  {8, &ValueCopies::value_copy},    {11, &ValueCopies::value_copy},
                  {13, &ValueCopies::address_inverse}, {15, &ValueCopies::address_inverse},
                  {14, &ValueCopies::address_copy}};
    for (const auto& s : spoilt) {
        uint8_t c[16];
        std::memcpy(c, hundred, 16);
        c[s.byte] ^= 0x10;
        const ValueBlock v = decode_value_block(c);
        EXPECT_FALSE(v.valid()) << s.byte;
        EXPECT_FALSE(v.copies.*s.broken) << s.byte;
        int others = v.copies.value_inverse + v.copies.value_copy + v.copies.address_inverse +
                     v.copies.address_copy;
        EXPECT_EQ(others, 3) << s.byte;
        EXPECT_EQ(v.value, 100);
    }
    const uint8_t zeros[16] = {};
    EXPECT_FALSE(decode_value_block(zeros).valid());  // a blank block is no value
}

TEST(ValueBlock, AddingStaysInTheSigned32BitRange) {
    int32_t out = 0;
    EXPECT_TRUE(add_value(100, -30, &out));
    EXPECT_EQ(out, 70);
    EXPECT_TRUE(add_value(0, -1, &out));
    EXPECT_EQ(out, -1);
    EXPECT_TRUE(add_value(0x7FFFFFFE, 1, &out));
    EXPECT_EQ(out, 0x7FFFFFFF);
    out = 7;
    EXPECT_FALSE(add_value(0x7FFFFFFF, 1, &out));
    EXPECT_FALSE(add_value(static_cast<int32_t>(0x80000000), -1, &out));
    EXPECT_FALSE(add_value(0, int64_t{1} << 40, &out));
    EXPECT_EQ(out, 7);
}

}  // namespace
}  // namespace pkm::card
