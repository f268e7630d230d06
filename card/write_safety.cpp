#include "card/write_safety.h"

#include <algorithm>
#include <cstring>

#include "card/model/card.h"

namespace pkm::card {

std::string write_refusal(int block, int offset, const uint8_t* data, int len, bool zero_key_known) {
    if (block == 0)
        return "refusing to write block 0: it holds the UID and manufacturer data (real cards "
               "refuse; writable cards are bricked by a wrong check byte)";
    if (!is_trailer(block)) return "";
    const std::string where = "refusing to write block " + std::to_string(block) +
                              ", the trailer of sector " + std::to_string(sector_of(block)) + ": ";
    const int from = offset, to = offset + len;  // bytes [from, to) of the trailer
    const auto zeros = [&](int at) {
        return from <= at && to >= at + kCardKeySize &&
               std::all_of(data + at - from, data + at - from + kCardKeySize,
                           [](uint8_t c) { return c == 0; });
    };
    constexpr int kBitsEnd = kAccessOffset + kAccessSize;
    if (to <= kAccessOffset || from >= kBitsEnd) {
        // Keys only (or byte 9): the access bits that decide whether key B
        // is hidden are not in the write, so zeros are refused in either key.
        if (!zero_key_known && (zeros(kKeyAOffset) || zeros(kKeyBOffset)))
            return where + trailer_verdict_message(zeros(kKeyAOffset) ? TrailerVerdict::kHiddenKeyA
                                                            : TrailerVerdict::kHiddenKeyB);
        return "";
    }
    if (from > kAccessOffset || to < kBitsEnd)
        return where +
               "the write covers only part of the access bits (bytes 6..8), which cannot be "
               "checked; write the whole trailer";
    uint8_t t[kBlockSize];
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
    static const uint8_t zero[kCardKeySize] = {};
    if (std::memcmp(key_a(trailer), zero, kCardKeySize) == 0) return TrailerVerdict::kHiddenKeyA;
    // Where key B is readable, zeros there are data the card showed.
    if (!key_b_readable(bits) && std::memcmp(key_b(trailer), zero, kCardKeySize) == 0)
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

}  // namespace pkm::card
