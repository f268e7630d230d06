// The command exchange: request, one-byte acknowledgement, optionally a
// reply frame answered by an acknowledgement of our own. What differs between
// commands is data (a Variant); one routine runs them all.
//
// Resynchronisation. A reader that answered late, twice, or with stray bytes
// leaves chunks on the line that belong to no current request. The exchange
// therefore
//   - drops, before it sends its request, a chunk already waiting and bytes
//     still being gathered: an acknowledgement counts only if it arrived
//     after its own request;
//   - discards, while it waits for the acknowledgement, any well-formed
//     frame (a reply cannot come before its acknowledgement), and, while it
//     waits for the reply, a lone 0x55 and any well-formed frame whose
//     command code is not the request's; waiting goes on within the same
//     time limit;
//   - after an exchange that got no acknowledgement (so the reader may still
//     owe one, with its reply), treats the next reply of the same command as
//     provisional: if another acknowledgement follows it within the reply's
//     time limit, the pair was the earlier request's, and the frame after
//     that acknowledgement is taken instead;
//   - after an exchange that got its acknowledgement but no reply in time
//     (the reader may still send it), treats the next reply of the same
//     command as provisional too, unless that late reply already came
//     before the acknowledgement: a second answer of the command within the
//     reply's time limit is ours, the first was the late one.
// What remains: a reader that handles requests out of order, sending the
// late reply of an earlier request of a command after the reply to a newer
// one, has the late reply taken in place of the newer one's. A reader that
// handles requests in order (even one that acknowledges a request at once,
// while still busy with the one before) never does.
#ifndef PKM_PROTOCOL_EXCHANGE_H
#define PKM_PROTOCOL_EXCHANGE_H

#include <cstddef>
#include <cstdint>

namespace pkm::protocol {

// The calls through which the exchange reaches the line. The library's
// implementation forwards to the link; tests and fuzzers plug in scripted
// ones.
class Transport {
public:
    // Drops a chunk already waiting and bytes still being gathered. Returns
    // 0, or 1 (the link is not open) or 2 (the line has failed for good).
    virtual uint8_t drop_stale() = 0;
    // Sends len bytes; returns the count written (len on success).
    virtual uint32_t send(const uint8_t* data, uint32_t len) = 0;
    // Takes one chunk into buf (room for kBufferSize bytes); returns 0 with
    // *len set, or a failure status with *len 0: 1 the link was closed, 2
    // the line failed, 4 the time limit passed. `fresh` starts a new time
    // limit of 1000 ms; otherwise the one started last goes on.
    virtual uint8_t receive(uint8_t* buf, uint32_t* len, bool fresh) = 0;
    // Whether the link was closed (by another thread) since the exchange
    // began: a request that could not be sent then gives 1, not 3.
    virtual bool closed() { return false; }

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

// What one exchange leaves for the next on the same line.
struct History {
    // The last exchange got no acknowledgement for its request with this
    // command code (kNoCode: it did).
    static constexpr int kNoCode = -1;
    int unacknowledged = kNoCode;
    // The last exchange got its acknowledgement but no reply in time, for
    // this command code (kNoCode: it did, or failed otherwise).
    int reply_owed = kNoCode;
};

// Runs one exchange for the request frame `request` (request_len bytes).
// For variants with a reply, the accepted reply is left in `reply` (room for
// kBufferSize bytes) with its length in *reply_len, and the acknowledgement
// has been sent. Returns 0 for success and for an accepted reply of a
// checking variant, the reply's status byte for an accepted reply of a
// status-returning one, or the failure code; 1 whenever the link was closed
// during the exchange. `history` is read and updated. Allocates nothing.
uint8_t run_exchange(Transport& line, const Variant& v, const uint8_t* request,
                     std::size_t request_len, uint8_t* reply, uint32_t* reply_len,
                     History& history);

}  // namespace pkm::protocol

#endif
