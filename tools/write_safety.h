// Whether a write into a card block could brick or lock a sector, or lose
// a key: the tool's trailer rules, on top of the card model.
#ifndef PKM_TOOLS_WRITE_SAFETY_H
#define PKM_TOOLS_WRITE_SAFETY_H

#include <cstdint>
#include <string>

namespace pkm::tools {

// Checks writing `len` bytes at byte `offset` of `block`. Block 0 and
// trailer contents are checked; a key of zeros is what a card shows in
// place of a hidden key, so it is accepted only when the user gave it as a
// key (`zero_key_known`). "" when the write is safe, else why not (a
// sentence, without "--force").
std::string write_refusal(int block, int offset, const uint8_t* data, int len, bool zero_key_known);

}  // namespace pkm::tools

#endif
