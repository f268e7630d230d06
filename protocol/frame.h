// Frame layout, both directions:
//   0x02, code, N, payload[N], crc8(code, N, payload), 0x03     (N + 5 bytes)
// Replies carry a status byte first in their payload. A reply is judged by
// the length of the chunk that carried it, not by its length byte.
#ifndef PKM_PROTOCOL_FRAME_H
#define PKM_PROTOCOL_FRAME_H

#include <cstddef>
#include <cstdint>

namespace pkm::protocol {

constexpr uint8_t kStart = 0x02;
constexpr uint8_t kEnd = 0x03;
constexpr uint8_t kAck = 0x55;

// Every key and password travels xor-ed with this byte, in both the
// library and the reader (and the simulator). Must match the reader's
// firmware.
constexpr uint8_t kKeyMask = 0x5A;
constexpr std::size_t kKeySize = 6;

// Requests and received chunks both live in buffers of this size.
constexpr std::size_t kBufferSize = 96;
constexpr std::size_t kMaxRequest = 65;
constexpr std::size_t kFrameOverhead = 5;  // start, code, length, crc, end
constexpr std::size_t kMinReply = 6;       // status-only reply
constexpr std::size_t kStatusOffset = 3;
constexpr std::size_t kDataOffset = 4;

enum Command : uint8_t {
    kCmdReset = 0x00,
    kCmdVersion = 0x01,
    kCmdState = 0x02,
    kCmdLightBeep = 0x03,
    kCmdSleep = 0x04,
    kCmdLogon = 0x05,
    kCmdChangePassword = 0x06,
    kCmdSetPassword = 0x07,
    kCmdCardType = 0x08,
    kCmdChangeKey = 0x22,
    kCmdWriteCard = 0x23,
    kCmdReadCard = 0x24,
};

// Writes a complete frame for `code` with `payload` into `out` (room for
// kBufferSize bytes) and returns its length; 0 when the payload does not fit.
std::size_t build_frame(uint8_t code, const uint8_t* payload, std::size_t payload_len,
                        uint8_t* out);

// True when `chunk` (len bytes) starts with 0x02, ends with 0x03 at its last
// offset and carries at offset len-2 the checksum of offsets 1..len-3.
// Chunks shorter than 4 bytes never pass.
bool frame_well_formed(const uint8_t* chunk, std::size_t len);

// True when `bytes` (len bytes) are exactly one frame by its own length byte:
// len is N + 5 for the length byte N, and the frame is well formed at that
// length (start byte, checksum at N + 3, end byte at N + 4).
bool frame_whole(const uint8_t* bytes, std::size_t len);

// True when `bytes` are a whole answer of the reader: its lone
// acknowledgement byte, or a whole frame. Nothing more can belong to them.
bool answer_whole(const uint8_t* bytes, std::size_t len);

// Copies the 6-byte key, masked, to out.
inline void mask_key(const uint8_t* key, uint8_t* out) {
    for (std::size_t i = 0; i < kKeySize; ++i) out[i] = static_cast<uint8_t>(key[i] ^ kKeyMask);
}

// Card address: quotient and remainder by 256 (truncated toward zero), each
// taken as a byte; for 0..65535 simply the high and the low byte.
inline void address_bytes(int32_t address, uint8_t* out) {
    out[0] = static_cast<uint8_t>(address / 256);
    out[1] = static_cast<uint8_t>(address % 256);
}

}  // namespace pkm::protocol

#endif
