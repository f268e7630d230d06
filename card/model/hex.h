// Hex text of bytes and keys, and numbers as options and card files write
// them.
#ifndef PKM_CARD_MODEL_HEX_H
#define PKM_CARD_MODEL_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "card/model/card.h"

namespace pkm::card {

using Bytes = std::vector<uint8_t>;

// Parses hex digits, ignoring spaces, tabs, ':', '-' and '.' between byte
// pairs and an optional leading "0x". False (and *error set, without
// repeating the input, which may be a secret) on anything else or an odd
// digit count.
bool parse_hex(const std::string& text, Bytes* out, std::string* error);
// Parses exactly 6 bytes.
bool parse_key(const std::string& text, Key* out, std::string* error);
// The value of a hex digit, -1 for another character.
int hex_value(char c);
// "01 02 03"; lower-case digits where !upper.
std::string hex(const uint8_t* data, std::size_t len, const char* sep = " ", bool upper = true);
// "010203": the digits back to back.
inline std::string hex_digits(const uint8_t* data, std::size_t n, const char* sep = "",
                              bool upper = true) {
    return hex(data, n, sep, upper);
}
inline std::string hex(const Bytes& b, const char* sep = " ") {
    return hex(b.data(), b.size(), sep);
}
// Parses a decimal number (or 0x-prefixed hex) in [lo, hi].
bool parse_int(const std::string& text, long lo, long hi, long* out);

}  // namespace pkm::card

#endif
