#include "card/model/hex.h"

#include <cstdlib>
#include <cstring>

namespace pkm::card {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex(const std::string& text, Bytes* out, std::string* error) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (text.size() >= i + 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    Bytes bytes;
    int high = -1;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        const int d = hex_value(c);
        if (d < 0) {
            const bool separator =
                c == ' ' || c == '\t' || c == ':' || c == '-' || c == '.' || c == '\n' || c == '\r';
            if (!separator || high >= 0) {
                *error = separator ? "a separator splits a byte (hex digits come in pairs)"
                                   : "a character that is not a hex digit (position " +
                                         std::to_string(i + 1) + ")";
                return false;
            }
            continue;
        }
        if (high < 0) {
            high = d;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) {
        *error = "an odd number of hex digits";
        return false;
    }
    *out = std::move(bytes);
    return true;
}

bool parse_key(const std::string& text, Key* out, std::string* error) {
    Bytes bytes;
    if (!parse_hex(text, &bytes, error)) return false;
    if (bytes.size() != out->size()) {
        *error = "expected 6 bytes (12 hex digits), got " + std::to_string(bytes.size());
        return false;
    }
    std::memcpy(out->data(), bytes.data(), out->size());
    return true;
}

std::string hex(const uint8_t* data, std::size_t len, const char* sep, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    s.reserve(len * (2 + std::strlen(sep)));
    for (std::size_t i = 0; i < len; ++i) {
        if (i) s += sep;
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

bool parse_int(const std::string& text, long lo, long hi, long* out) {
    // Decimal, or hex with 0x; a leading 0 is not octal ("--port 08" is 8).
    const bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = is_hex ? text.substr(2) : text;
    if (digits.empty() || digits.find_first_not_of(is_hex ? "0123456789abcdefABCDEF"
                                                          : "0123456789") != std::string::npos)
        return false;
    if (digits.size() > 9) return false;
    const long v = std::strtol(digits.c_str(), nullptr, is_hex ? 16 : 10);
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace pkm::card
