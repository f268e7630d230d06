#include "card/write_safety.h"

#include <algorithm>
#include <cstring>

#include "card/layout.h"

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

TrailerVerdict check_trailer(const uint8_t* trailer, bool zero_key_known) {
    AccessBits bits;
    if (!decode_access_bits(trailer, &bits)) return TrailerVerdict::kInvalidAccessBits;
    if (access_bits_frozen(bits)) return TrailerVerdict::kFrozen;
    if (zero_key_known) return TrailerVerdict::kOk;
    static const uint8_t zero[6] = {};
    if (std::memcmp(trailer, zero, 6) == 0) return TrailerVerdict::kHiddenKeyA;
    // Where key B is readable, zeros there are data the card showed.
    if (!protocol::card::key_b_readable(bits) && std::memcmp(trailer + 10, zero, 6) == 0)
        return TrailerVerdict::kHiddenKeyB;
    return TrailerVerdict::kOk;
}

const char* trailer_verdict_message(TrailerVerdict v) {
    switch (v) {
        case TrailerVerdict::kOk:
            return "trailer is safe to write";
        case TrailerVerdict::kInvalidAccessBits:
            return "its access bits are invalid (each nibble must be the inverse of its partner); "
                   "a real card makes such a sector unusable for good";
        case TrailerVerdict::kFrozen:
            return "its access bits can never be changed again once written: the sector would be "
                   "locked for good";
        case TrailerVerdict::kHiddenKeyA:
            return "its key A is 00 00 00 00 00 00, which is what a card shows in place of its "
                   "hidden key A; writing it would replace the real key";
        case TrailerVerdict::kHiddenKeyB:
            return "its key B is 00 00 00 00 00 00 and its access bits hide key B, which is what "
                   "a card shows in place of the hidden key B; writing it would replace the real "
                   "key (give 000000000000 with --key if that is the key meant)";
    }
    return "";
}

}  // namespace pkm::tools
