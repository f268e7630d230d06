// Whether a write into a card block could brick or lock a sector, or lose
// a key: the tools' trailer rules, on top of the card model.
#ifndef PKM_CARD_WRITE_SAFETY_H
#define PKM_CARD_WRITE_SAFETY_H

#include <cstdint>
#include <string>

namespace pkm::card {

enum class TrailerVerdict {
    kOk,
    kInvalidAccessBits,  // a real card makes the sector unusable for good
    kFrozen,             // access bits can never be written again
    kHiddenKeyA,         // key A is all zero: most likely copied from a read
    kHiddenKeyB,         // key B is all zero where the card would hide it: likewise
};
// `zero_key_known`: the user gave 00 00 00 00 00 00 as a key, so zeros may
// be meant.
TrailerVerdict check_trailer(const uint8_t* trailer, bool zero_key_known = false);
const char* trailer_verdict_message(TrailerVerdict v);

// Checks writing `len` bytes at byte `offset` of `block`. Block 0 and
// trailer contents are checked; a key of zeros is what a card shows in
// place of a hidden key, so it is accepted only when the user gave it as a
// key (`zero_key_known`). "" when the write is safe, else why not (a
// sentence, without "--force").
std::string write_refusal(int block, int offset, const uint8_t* data, int len, bool zero_key_known);

}  // namespace pkm::card

#endif
