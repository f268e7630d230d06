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
//   - remembers, in a small queue (History), every earlier request whose
//     acknowledgement or reply may still come: its command code, what it
//     still owes, when it was sent. An entry leaves the queue when its
//     answers came, or kOwedBoundMs after it was sent.
// While entries are owed, the answers seen are assigned in order, each to
// the oldest request that may still owe it (the reader answers requests in
// order; it may acknowledge a request before it sends the reply owed to the
// one before). A request's reply is taken only when it cannot be an older
// request's: when every older request of the same command that may still
// owe a reply has had one. Otherwise the call fails with 6 (never 0) once its
// time limits have passed, the entries stay, and the request joins them
// marked doubtful: a later request that a doubtful entry could be mistaken
// for is not sent until that entry is settled (its answers came) or expired;
// it waits for that up to 1000 ms, and fails with 6 without sending. So a
// lost answer costs the calls of up to kOwedBoundMs, and a late one is never
// taken for a newer request's.
// What remains: an answer that comes more than kOwedBoundMs after its
// request, or a reader that answers requests out of order, can still be
// taken for a newer request's.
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
    // A clock in milliseconds (any origin) for the owed-answer bound.
    virtual uint64_t now_ms();
    // Takes a chunk that came while no request was out (answers owed by
    // earlier requests), waiting at most wait_ms for it; statuses as
    // receive. A line that keeps no such chunks reports 4 at once.
    virtual uint8_t take_waiting(uint8_t* buf, uint32_t* len, uint32_t wait_ms) {
        (void)buf;
        (void)wait_ms;
        *len = 0;
        return 4;
    }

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

// How long an answer may come after its request and still be told apart
// from a newer request's: above the longest lateness a reader is assumed
// to reach (3.5 s). An entry older than this leaves the queue.
constexpr uint32_t kOwedBoundMs = 4000;

// An earlier request whose answers may still come.
struct Owed {
    uint32_t id;       // order of sending
    uint8_t code;      // its command code
    bool ack;          // its acknowledgement may still come
    bool reply;        // its reply frame may still come
    bool doubtful;     // answers were seen that may have been its own
    uint64_t sent_ms;  // when it was sent (Transport::now_ms)
};

// What one exchange leaves for the next on the same line: the requests
// whose answers are owed, oldest first. Fixed size; nothing allocates.
class History {
public:
    static constexpr std::size_t kCapacity = 8;

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == kCapacity; }
    std::size_t size() const { return count_; }
    const Owed& operator[](std::size_t i) const { return entries_[i]; }
    Owed& operator[](std::size_t i) { return entries_[i]; }
    void clear() { count_ = 0; }
    // Adds a request as the newest entry; false (nothing added) when full.
    bool push(uint8_t code, bool ack, bool reply, bool doubtful, uint64_t sent_ms);
    // Removes entries older than kOwedBoundMs at now_ms, and settled ones.
    void expire(uint64_t now_ms);
    // Removes entry i, or every entry before entry i.
    void erase(std::size_t i);
    void erase_before(std::size_t i);
    // The entry with this id, or -1.
    int find(uint32_t id) const;
    uint32_t last_id() const { return next_id_ - 1; }

private:
    Owed entries_[kCapacity]{};
    std::size_t count_ = 0;
    uint32_t next_id_ = 1;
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
