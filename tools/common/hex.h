// Hex text of bytes and keys, and numbers as the tools' options take them.
#ifndef PKM_TOOLS_COMMON_HEX_H
#define PKM_TOOLS_COMMON_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/card.h"

namespace pkm::tools {

using Bytes = std::vector<uint8_t>;
using Key = protocol::card::Key;

// Parses hex digits, ignoring spaces, tabs, ':', '-' and '.' between byte
// pairs and an optional leading "0x". False (and *error set, without
// repeating the input, which may be a secret) on anything else or an odd
// digit count.
bool parse_hex(const std::string& text, Bytes* out, std::string* error);
// Parses exactly 6 bytes.
bool parse_key(const std::string& text, Key* out, std::string* error);
// "01 02 03"
std::string hex(const uint8_t* data, std::size_t len, const char* sep = " ");
inline std::string hex(const Bytes& b, const char* sep = " ") {
    return hex(b.data(), b.size(), sep);
}
// Parses a decimal number (or 0x-prefixed hex) in [lo, hi].
bool parse_int(const std::string& text, long lo, long hi, long* out);

}  // namespace pkm::tools

#endif
