// Reader frames built by hand: the start byte, the body (code, length byte,
// payload), the checksum over the body, the end byte.
#ifndef PKM_TESTS_SUPPORT_FRAMES_H
#define PKM_TESTS_SUPPORT_FRAMES_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "protocol/crc.h"
#include "protocol/frame.h"

namespace pkm::test {

// Sized once and filled in place: growing a one-byte vector by insert makes
// GCC 12 warn (-Warray-bounds) where nothing is wrong.
inline std::vector<uint8_t> frame_of(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f(body.size() + 3);
    f.front() = protocol::kStart;
    std::copy(body.begin(), body.end(), f.begin() + 1);
    f[body.size() + 1] = protocol::crc8(body.data(), body.size());
    f.back() = protocol::kEnd;
    return f;
}

// A reply: `code`, the length byte, `status`, then `data`.
inline std::vector<uint8_t> reply_of(uint8_t code, uint8_t status,
                                     const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> body(data.size() + 3);
    body[0] = code;
    body[1] = static_cast<uint8_t>(data.size() + 1);
    body[2] = status;
    std::copy(data.begin(), data.end(), body.begin() + 3);
    return frame_of(body);
}

}  // namespace pkm::test

#endif
