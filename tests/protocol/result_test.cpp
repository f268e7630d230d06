// Result codes: every library code has a name and a message; reader status
// values passed through (anything else) have neither.
#include "protocol/result.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pkm::protocol {
namespace {

TEST(ResultCodes, NamesAndMessagesCoverExactlyTheLibraryCodes) {
    const std::set<int> codes = {0, 1, 2, 3, 4, 6, 7, 255};
    for (int c = 0; c < 256; ++c) {
        const auto code = static_cast<uint8_t>(c);
        if (codes.count(c) != 0) {
            ASSERT_NE(result_message(code), nullptr) << c;
            ASSERT_NE(result_name(code), nullptr) << c;
            EXPECT_FALSE(std::string(result_message(code)).empty()) << c;
            EXPECT_NE(std::string(result_name(code)).front(), 'k') << c;
        } else {
            EXPECT_EQ(result_message(code), nullptr) << c;
            EXPECT_EQ(result_name(code), nullptr) << c;
        }
    }
    EXPECT_STREQ(result_name(kNoAnswer), "NoAnswer");
    EXPECT_EQ(kRefused, 255);
    EXPECT_EQ(kBadArguments, 7);
}

}  // namespace
}  // namespace pkm::protocol
