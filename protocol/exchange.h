// The command exchange: request, one-byte acknowledgement, optionally a
// reply frame answered by an acknowledgement of our own. What differs between
// commands is data (a Variant); one routine runs them all.
//
// Resynchronisation. A reader that answered late, twice, or with stray bytes
// leaves chunks on the line that belong to no current request, and line
// noise adds bytes that belong to none at all. The exchange therefore
//   - drops, before it sends its request, a chunk already waiting and bytes
//     still being gathered: an acknowledgement counts only if it arrived
//     after its own request;
//   - tells answers from noise. An answer is a lone 0x55, a frame (start
//     byte, a length byte that fits, checksum and end byte where the length
//     byte puts them), or a damaged frame (the same shape, the checksum
//     wrong). Anything else is noise: it may make the call in progress fail
//     as the command's rules say, but it settles nothing. A chunk that is
//     the head of a frame cut off by a pause is kept, and the next chunk is
//     joined to it: if the two make a whole frame, that frame is an answer
//     to an earlier request, never to the one that sees its tail;
//   - remembers, in a small queue (History), every earlier request whose
//     acknowledgement or reply may still come: its command code, what it
//     still owes, when it was sent. An entry leaves the queue when its
//     answers came, or kOwedBoundMs after it was sent.
// Answers are assigned in order. A reply goes to the oldest request of its
// own command that may still owe one; it settles that request and the
// older ones of that command, and (the reader answers in order) the
// acknowledgements still owed by older requests of any command, but never
// the reply another command owes. An acknowledgement goes to the oldest
// request that may still owe one. A reply is taken for the new request only
// when no older request of its command may still send one, and only if an
// acknowledgement came after the request and before the reply. Otherwise
// the call fails with 6 (never 0) once its time limits have passed, and the
// request joins the queue marked doubtful: a later request that a doubtful
// entry could be mistaken for is not sent until that entry is settled in
// full (acknowledgement and reply) or expired; it waits for that up to
// 1000 ms, and fails with 6 without sending. So a lost answer costs the
// calls of up to kOwedBoundMs, and a late one is never taken for a newer
// request's.
// What remains: a reply that comes more than kOwedBoundMs after its request
// can be taken by a later request of the same command, and an
// acknowledgement that late by a later request (which decides the result
// only of the commands without a reply frame). A reader that answers
// requests out of order can be misread the same way.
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

// How a command treats failures and which replies it accepts: a row of the
// variants table. Built with named setters, so that each value is named
// where it is set:
//   Variant().passes_receive_failure().wrong_ack_gives(255)
struct Variant {
    // A failing receive: pass its status on (true) or report 6 (false).
    bool pass_receive_failure = false;
    // Result for a one-byte acknowledgement other than 0x55.
    uint8_t wrong_ack = 6;
    // Reply lengths accepted; no reply frame at all when reply_len_a is 0.
    // reply_or_longer accepts reply_len_a and every greater length.
    uint8_t reply_len_a = 0;
    uint8_t reply_len_b = 0;
    bool reply_or_longer = false;
    // Result for a reply with a wrong start/end byte or checksum.
    uint8_t malformed = 0;
    // Checking commands: a nonzero status gives 255 and no acknowledgement.
    bool status_must_be_zero = false;

    constexpr Variant passes_receive_failure() const {
        Variant v = *this;
        v.pass_receive_failure = true;
        return v;
    }
    constexpr Variant wrong_ack_gives(uint8_t result) const {
        Variant v = *this;
        v.wrong_ack = result;
        return v;
    }
    // A reply of exactly len bytes, or of one of two lengths.
    constexpr Variant reply_of(uint8_t len) const { return reply_of(len, len); }
    constexpr Variant reply_of(uint8_t len, uint8_t other_len) const {
        Variant v = *this;
        v.reply_len_a = len;
        v.reply_len_b = other_len;
        v.reply_or_longer = false;
        return v;
    }
    constexpr Variant reply_of_at_least(uint8_t len) const {
        Variant v = reply_of(len);
        v.reply_or_longer = true;
        return v;
    }
    constexpr Variant malformed_gives(uint8_t result) const {
        Variant v = *this;
        v.malformed = result;
        return v;
    }
    constexpr Variant status_must_be_zero_else_refused() const {
        Variant v = *this;
        v.status_must_be_zero = true;
        return v;
    }
    constexpr bool has_reply() const { return reply_len_a != 0; }
};

// The variants of the command set.
namespace variant {
constexpr Variant kReset = Variant().passes_receive_failure().wrong_ack_gives(255);
constexpr Variant kAckOnly = Variant().wrong_ack_gives(255);  // light/beep, sleep
constexpr Variant kChecking = Variant().wrong_ack_gives(6).malformed_gives(255).status_must_be_zero_else_refused();
constexpr Variant kVersion = kChecking.reply_of(9, 6);
constexpr Variant kState = kChecking.reply_of(7, 6);
constexpr Variant kPassword = kChecking.reply_of(6);  // log on, set password
constexpr Variant kStatusReturning = Variant().passes_receive_failure().wrong_ack_gives(6).malformed_gives(2);
constexpr Variant kStatus6 = kStatusReturning.reply_of(6);  // change password/key, write
constexpr Variant kCardType = kStatusReturning.reply_of(15, 6);
constexpr Variant kReadCard = kStatusReturning.reply_of_at_least(6);
}  // namespace variant

// How long an answer may come after its request and still be told apart
// from a newer request's: above the longest lateness a reader is assumed
// to reach (3.5 s). An entry older than this leaves the queue.
constexpr uint32_t kOwedBoundMs = 4000;

// The longest head of a cut-off frame that is kept: a frame fits a chunk.
constexpr std::size_t kHeadCapacity = 96;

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
// whose answers are owed, oldest first, and the head of a frame that a
// pause cut off. Fixed size; nothing allocates.
class History {
public:
    static constexpr std::size_t kCapacity = 8;

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == kCapacity; }
    std::size_t size() const { return count_; }
    const Owed& operator[](std::size_t i) const { return entries_[i]; }
    Owed& operator[](std::size_t i) { return entries_[i]; }
    void clear() {
        count_ = 0;
        head_len_ = 0;
    }
    // Adds a request as the newest entry; false (nothing added) when full.
    bool push(uint8_t code, bool ack, bool reply, bool doubtful, uint64_t sent_ms);
    // Removes entries older than kOwedBoundMs at now_ms, and settled ones;
    // a kept head as old as that goes too.
    void expire(uint64_t now_ms);
    // Removes entry i, or every entry before entry i.
    void erase(std::size_t i);
    void erase_before(std::size_t i);
    // The entry with this id, or -1.
    int find(uint32_t id) const;
    uint32_t last_id() const { return next_id_ - 1; }

    // The last chunk seen, when it may be the head of a frame whose rest a
    // pause holds back: it starts with the start byte and is shorter than
    // its length byte says. Any other chunk forgets it.
    void keep_head(const uint8_t* chunk, uint32_t len, uint64_t now_ms);
    void forget_head() { head_len_ = 0; }
    // How many leading bytes of `chunk` complete the kept head into a whole
    // frame (checksum included), or 0; the joined frame is left in `frame`
    // (room for kBufferSize bytes). Forgets the head either way.
    uint32_t join_head(const uint8_t* chunk, uint32_t len, uint8_t* frame);

private:
    Owed entries_[kCapacity]{};
    std::size_t count_ = 0;
    uint32_t next_id_ = 1;
    uint8_t head_[kHeadCapacity]{};
    uint32_t head_len_ = 0;
    uint64_t head_ms_ = 0;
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
