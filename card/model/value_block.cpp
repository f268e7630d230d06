#include "card/model/value_block.h"

#include <cstring>
#include <limits>

namespace pkm::card {

ValueBlock decode_value_block(const uint8_t* b) {
    ValueBlock v;
    v.copies.value_inverse = v.copies.value_copy = true;
    for (int i = 0; i < 4; ++i) {
        v.copies.value_inverse &= b[4 + i] == static_cast<uint8_t>(~b[i]);
        v.copies.value_copy &= b[8 + i] == b[i];
    }
    const uint8_t inverse = static_cast<uint8_t>(~b[12]);
    v.copies.address_inverse = b[13] == inverse && b[15] == inverse;
    v.copies.address_copy = b[14] == b[12];
    const uint32_t raw = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    std::memcpy(&v.value, &raw, sizeof raw);
    v.address = b[12];
    return v;
}

void encode_value_block(int32_t value, uint8_t address, uint8_t* b) {
    uint32_t raw;
    std::memcpy(&raw, &value, sizeof raw);
    for (int i = 0; i < 4; ++i) {
        const uint8_t byte = static_cast<uint8_t>(raw >> (8 * i));
        b[i] = b[8 + i] = byte;
        b[4 + i] = static_cast<uint8_t>(~byte);
    }
    b[12] = b[14] = address;
    b[13] = b[15] = static_cast<uint8_t>(~address);
}

bool add_value(int32_t value, int64_t delta, int32_t* out) {
    const int64_t sum = static_cast<int64_t>(value) + delta;
    if (sum < std::numeric_limits<int32_t>::min() || sum > std::numeric_limits<int32_t>::max())
        return false;
    *out = static_cast<int32_t>(sum);
    return true;
}

}  // namespace pkm::card
