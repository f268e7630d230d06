// Hex text and numbers as options and card files write them.
#include "card/model/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace pkm::card;

TEST(ParseKey, AcceptsCommonSpellings) {
    const Key want{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xB5};
    for (const char* text :
         {"A0A1A2A3A4B5", "a0a1a2a3a4b5", "A0 A1 A2 A3 A4 B5", "A0:A1:A2:A3:A4:B5",
          "A0-A1-A2-A3-A4-B5", "0xA0A1A2A3A4B5", "  A0A1A2A3A4B5\n"}) {
        Key k{};
        std::string why;
        EXPECT_TRUE(parse_key(text, &k, &why)) << text << ": " << why;
        EXPECT_EQ(k, want) << text;
    }
}

TEST(ParseKey, RejectsMalformedWithoutRepeatingTheInput) {
    for (const char* text : {"", "A0A1A2A3A4", "A0A1A2A3A4B5C6", "A0A1A2A3A4B", "A0A1A2A3A4BZ",
                             "A0A1A 2A3A4B5", "secretpasswd"}) {
        Key k{};
        std::string why;
        EXPECT_FALSE(parse_key(text, &k, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
        if (std::strlen(text) > 3) {
            EXPECT_EQ(why.find(text), std::string::npos) << why;
        }
    }
}

TEST(ParseInt, DecimalOrHexWithinBounds) {
    long v = -1;
    EXPECT_TRUE(parse_int("08", 0, 255, &v));  // not octal
    EXPECT_EQ(v, 8);
    EXPECT_TRUE(parse_int("0x3F", 0, 255, &v));
    EXPECT_EQ(v, 63);
    for (const char* bad : {"", "-1", "256", "4x", " 4", "0x", "99999999999999999999"})
        EXPECT_FALSE(parse_int(bad, 0, 255, &v)) << bad;
}

}  // namespace
