#include "frame.h"

#include <cstring>

#include "crc.h"

namespace pkm::protocol {

std::size_t build_frame(uint8_t code, const uint8_t* payload, std::size_t payload_len,
                        uint8_t* out) {
    if (payload_len > kBufferSize - kFrameOverhead || payload_len > 0xFF) return 0;
    out[0] = kStart;
    out[1] = code;
    out[2] = static_cast<uint8_t>(payload_len);
    if (payload_len != 0) std::memcpy(out + 3, payload, payload_len);
    out[3 + payload_len] = crc8(out + 1, payload_len + 2);
    out[4 + payload_len] = kEnd;
    return payload_len + kFrameOverhead;
}

bool frame_well_formed(const uint8_t* chunk, std::size_t len) {
    if (len < 4) return false;
    return chunk[0] == kStart && chunk[len - 1] == kEnd && crc8(chunk + 1, len - 3) == chunk[len - 2];
}

bool frame_whole(const uint8_t* bytes, std::size_t len) {
    return len >= kFrameOverhead && bytes[2] == len - kFrameOverhead && frame_well_formed(bytes, len);
}

bool answer_whole(const uint8_t* bytes, std::size_t len) {
    return (len == 1 && bytes[0] == kAck) || frame_whole(bytes, len);
}

}  // namespace pkm::protocol
