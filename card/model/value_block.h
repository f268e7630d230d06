// A data block in value format: a signed 32-bit value (low byte first),
// its bitwise inverse, the value again, then an address byte, its
// inverse, the address again and its inverse. Cards increment and
// decrement such a block in place; the address byte is the application's
// own (often the block's number, to tell a copied block from its source).
#ifndef PKM_CARD_MODEL_VALUE_BLOCK_H
#define PKM_CARD_MODEL_VALUE_BLOCK_H

#include <cstdint>

namespace pkm::card {

// Which of the block's redundant copies agree with the first value and the
// first address byte.
struct ValueCopies {
    bool value_inverse = false;    // bytes 4..7 are ~bytes 0..3
    bool value_copy = false;       // bytes 8..11 equal bytes 0..3
    bool address_inverse = false;  // bytes 13 and 15 are ~byte 12
    bool address_copy = false;     // byte 14 equals byte 12
    bool all() const { return value_inverse && value_copy && address_inverse && address_copy; }
};

struct ValueBlock {
    int32_t value = 0;    // bytes 0..3
    uint8_t address = 0;  // byte 12
    ValueCopies copies;
    bool valid() const { return copies.all(); }
};

// Reads the value and address of the first copies and checks the others.
ValueBlock decode_value_block(const uint8_t* block);
// Writes the 16 bytes of a value block holding `value` and `address`.
void encode_value_block(int32_t value, uint8_t address, uint8_t* block);
// value + delta, false where it leaves the signed 32-bit range (a card
// refuses that too).
bool add_value(int32_t value, int64_t delta, int32_t* out);

}  // namespace pkm::card

#endif
