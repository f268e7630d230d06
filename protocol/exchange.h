// The command exchange: request, one-byte acknowledgement, optionally a
// reply frame answered by an acknowledgement of our own. What differs between
// commands is data (a Variant); one routine runs them all.
#ifndef PKM_PROTOCOL_EXCHANGE_H
#define PKM_PROTOCOL_EXCHANGE_H

#include <cstddef>
#include <cstdint>

namespace pkm::protocol {

// The two calls through which the exchange reaches the line. The library's
// implementation forwards to CPkMifare232::WriteCom / ReadCom; tests and
// fuzzers plug in scripted ones.
class Transport {
public:
    // Sends len bytes; returns the count written (len on success).
    virtual uint32_t send(const uint8_t* data, uint32_t len) = 0;
    // Takes one chunk into buf (room for kBufferSize bytes); returns 0 with
    // *len set, or a failure status (1, 2, 4) with *len 0 or untouched.
    virtual uint8_t receive(uint8_t* buf, uint32_t* len) = 0;

protected:
    ~Transport() = default;
};

struct Variant {
    // A failing receive: pass its status on (true) or report 6 (false).
    bool pass_receive_failure;
    // Result for a one-byte acknowledgement other than 0x55.
    uint8_t wrong_ack;
    // Reply lengths accepted; no reply frame at all when reply_len_a is 0.
    // reply_or_longer accepts reply_len_a and every greater length.
    uint8_t reply_len_a;
    uint8_t reply_len_b;
    bool reply_or_longer;
    // Result for a reply with a wrong start/end byte or checksum.
    uint8_t malformed;
    // Checking commands: a nonzero status gives 255 and no acknowledgement.
    bool status_must_be_zero;
};

// The variants of the command set.
namespace variant {
constexpr Variant kReset{true, 255, 0, 0, false, 0, false};
constexpr Variant kAckOnly{false, 255, 0, 0, false, 0, false};  // light/beep, sleep
constexpr Variant kVersion{false, 6, 9, 6, false, 255, true};
constexpr Variant kState{false, 6, 7, 6, false, 255, true};
constexpr Variant kPassword{false, 6, 6, 6, false, 255, true};  // log on, set password
constexpr Variant kStatus6{true, 6, 6, 6, false, 2, false};     // change password/key, write
constexpr Variant kCardType{true, 6, 15, 6, false, 2, false};
constexpr Variant kReadCard{true, 6, 6, 6, true, 2, false};
}  // namespace variant

// Runs one exchange for the request frame `request` (request_len bytes).
// For variants with a reply, the accepted reply is left in `reply` (room for
// kBufferSize bytes) with its length in *reply_len, and the acknowledgement
// has been sent. Returns 0 for success and for an accepted reply of a
// checking variant, the reply's status byte for an accepted reply of a
// status-returning one, or the failure code. Allocates nothing.
uint8_t run_exchange(Transport& line, const Variant& v, const uint8_t* request,
                     std::size_t request_len, uint8_t* reply, uint32_t* reply_len);

}  // namespace pkm::protocol

#endif
