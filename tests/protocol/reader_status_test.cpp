// The reader's status values: one list, clear of the library's result
// codes, and the key search's rule for each kind.
#include "protocol/reader_status.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/result.h"

namespace {

using namespace pkm::protocol;

TEST(ReaderStatus, ValuesAreUniqueAndNeverALibraryResultCode) {
    std::set<int> seen;
    for (int v = 0; v < 256; ++v) {
        const StatusInfo* s = find_status(static_cast<uint8_t>(v));
        if (!s) continue;
        EXPECT_TRUE(seen.insert(v).second);
        EXPECT_EQ(s->value, v);
        EXPECT_STRNE(s->message, "");
        if (v != 0) {
            EXPECT_EQ(result_message(static_cast<uint8_t>(v)), nullptr) << v;
        }
    }
    EXPECT_EQ(std::string(find_status(kStatusNoCard)->name), "NoCard");
    EXPECT_GE(seen.size(), 11u);
}

TEST(ReaderStatus, KeySearchStopsOnlyWhereNoKeyCanHelp) {
    const std::pair<uint8_t, bool> table[] = {
        {kStatusOk, false},          {kStatusNoCard, false},
        {kStatusAuthFailed, true},   {kStatusNotAllowed, true},
        {kStatusBadAddress, true},   // another reader's "wrong key" may be this value
        {0x42, true},                // unknown: shown raw, next key
        {0xEE, true},
    };
    for (const auto& [status, goes_on] : table)
        EXPECT_EQ(another_key_may_help(status), goes_on) << int(status);
    EXPECT_EQ(status_message(0x42), nullptr);
    EXPECT_STREQ(status_message(kStatusNoCard), "no card in the field");
}

}  // namespace
