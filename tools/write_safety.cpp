#include "write_safety.h"

#include <algorithm>
#include <cstring>

#include "tool_util.h"

namespace pkm::tools {

std::string write_refusal(int block, int offset, const uint8_t* data, int len, bool zero_key_known) {
    if (block == 0)
        return "refusing to write block 0: it holds the UID and manufacturer data (real cards "
               "refuse; writable cards are bricked by a wrong check byte)";
    if (!is_trailer(block)) return "";
    const std::string where = "refusing to write block " + std::to_string(block) +
                              ", the trailer of sector " + std::to_string(sector_of(block)) + ": ";
    const int from = offset, to = offset + len;  // bytes [from, to) of the trailer
    const auto zeros = [&](int at) {
        return from <= at && to >= at + 6 &&
               std::all_of(data + at - from, data + at - from + 6, [](uint8_t c) { return c == 0; });
    };
    if (to <= 6 || from >= 9) {
        // Keys only (or byte 9): the access bits that decide whether key B
        // is hidden are not in the write, so zeros are refused in either key.
        if (!zero_key_known && (zeros(0) || zeros(10)))
            return where + trailer_verdict_message(zeros(0) ? TrailerVerdict::kHiddenKeyA
                                                            : TrailerVerdict::kHiddenKeyB);
        return "";
    }
    if (from > 6 || to < 9)
        return where +
               "the write covers only part of the access bits (bytes 6..8), which cannot be "
               "checked; write the whole trailer";
    uint8_t t[16];
    std::memset(t, 0xFF, sizeof t);  // bytes not written: assume set keys
    std::memcpy(t + from, data, static_cast<std::size_t>(len));
    const TrailerVerdict v = check_trailer(t, zero_key_known);
    return v == TrailerVerdict::kOk ? "" : where + trailer_verdict_message(v);
}

}  // namespace pkm::tools
