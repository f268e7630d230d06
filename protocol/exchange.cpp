#include "exchange.h"

#include <cstring>

#include "frame.h"
#include "result.h"

namespace pkm::protocol {
namespace {

bool length_accepted(const Variant& v, uint32_t len) {
    if (v.reply_or_longer) return len >= v.reply_len_a;
    return len == v.reply_len_a || len == v.reply_len_b;
}

bool is_frame(const uint8_t* chunk, uint32_t len) {
    return len >= kMinReply && frame_well_formed(chunk, len);
}

bool is_ack(const uint8_t* chunk, uint32_t len) { return len == 1 && chunk[0] == kAck; }

// Length of the well-formed frame that starts chunk (by its length byte),
// or 0.
uint32_t frame_at(const uint8_t* chunk, uint32_t len) {
    if (len < kMinReply) return 0;
    const uint32_t total = chunk[2] + static_cast<uint32_t>(kFrameOverhead);
    return total <= len && frame_whole(chunk, total) ? total : 0;
}

// Late answers to earlier requests, then the reader's acknowledgement of
// the next request, in one burst (the reader got to it at once): frames and
// acknowledgements only, ending with an acknowledgement, more than one byte.
bool is_stale_then_ack(const uint8_t* chunk, uint32_t len) {
    if (len < 2 || chunk[len - 1] != kAck) return false;
    uint32_t at = 0;
    while (at + 1 < len) {
        if (chunk[at] == kAck) {
            ++at;
            continue;
        }
        const uint32_t n = frame_at(chunk + at, len - 1 - at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

// What a failing receive gives. A link closed under a running exchange (by
// another thread) gives 1 for every command: there is nothing left to ask.
uint8_t receive_failure(const Variant& v, uint8_t status) {
    if (status == kNotOpen) return kNotOpen;
    return v.pass_receive_failure ? status : uint8_t{kBadAnswer};
}

// Takes the next chunk that could be the reply to a request with `code`:
// skips acknowledgements and frames of other commands, which belong to
// earlier requests. Late answers followed by an acknowledgement mean that
// the acknowledgement taken before was an earlier request's and ours has
// come now: *caught_up is then set, and the reply still follows.
uint8_t receive_reply(Transport& line, uint8_t code, uint8_t* buf, uint32_t* len, bool fresh,
                      bool* caught_up) {
    for (;;) {
        *len = 0;
        const uint8_t status = line.receive(buf, len, fresh);
        fresh = false;
        if (status != 0) return status;
        if (is_ack(buf, *len)) continue;
        if (is_stale_then_ack(buf, *len)) {
            *caught_up = true;
            continue;
        }
        if (is_frame(buf, *len) && buf[1] != code) continue;
        return 0;
    }
}

}  // namespace

uint8_t run_exchange(Transport& line, const Variant& v, const uint8_t* request,
                     std::size_t request_len, uint8_t* reply, uint32_t* reply_len,
                     History& history) {
    const int unacknowledged_before = history.unacknowledged;
    const int reply_owed_before = history.reply_owed;
    history = History{};
    if (request_len < 2) return kWriteFailed;
    const uint8_t code = request[1];

    uint8_t status = line.drop_stale();
    if (status != 0) return receive_failure(v, status);
    if (line.send(request, static_cast<uint32_t>(request_len)) != request_len)
        return line.closed() ? uint8_t{kNotOpen} : uint8_t{kWriteFailed};

    // The acknowledgement. A frame here is a late reply to an earlier request:
    // ours cannot come before its acknowledgement.
    uint32_t len = 0;
    bool fresh = true;
    bool owed_reply_came = false;
    do {
        len = 0;
        status = line.receive(reply, &len, fresh);
        fresh = false;
        if (status == 0 && is_frame(reply, len) && reply[1] == code) owed_reply_came = true;
    } while (status == 0 && is_frame(reply, len));
    // Our acknowledgement may come in one burst right behind late answers.
    if (status == 0 && is_stale_then_ack(reply, len)) {
        reply[0] = reply[len - 1];
        len = 1;
    }
    if (status != 0 || len != 1) {
        // The reader may still acknowledge (and answer) this request later.
        if (status == 0 || status == kNoAnswer) history.unacknowledged = code;
        return status != 0 ? receive_failure(v, status) : uint8_t{kBadAnswer};
    }
    if (reply[0] != kAck) return v.wrong_ack;
    if (v.reply_len_a == 0) return kOk;

    bool caught_up = false;
    status = receive_reply(line, code, reply, &len, true, &caught_up);
    if (status != 0) {
        // Acknowledged: the reply may still come, after the time limit.
        if (status == kNoAnswer) history.reply_owed = code;
        return receive_failure(v, status);
    }

    if (unacknowledged_before == code && !caught_up && is_frame(reply, len)) {
        // The previous request of this command got no acknowledgement. If the
        // reader sent it late, in order, this acknowledgement and frame were
        // that request's and ours follow: one more acknowledgement within the
        // time limit says so.
        uint8_t next[kBufferSize];
        uint32_t next_len = 0;
        for (;;) {
            next_len = 0;
            status = line.receive(next, &next_len, false);
            if (status == kNoAnswer) break;  // nothing followed: the frame is ours
            if (status != 0) return receive_failure(v, status);
            if (!is_ack(next, next_len) && !is_stale_then_ack(next, next_len)) continue;
            status = receive_reply(line, code, reply, &len, false, &caught_up);
            if (status != 0) {
                if (status == kNoAnswer) history.reply_owed = code;
                return receive_failure(v, status);
            }
            break;
        }
    } else if (reply_owed_before == code && !owed_reply_came && is_frame(reply, len)) {
        // The previous request of this command was acknowledged, but its
        // reply did not come in time. A reader that acknowledged us before
        // it sent that reply sends ours after it: the next answer of this
        // command within the time limit is ours. Nothing more: the frame
        // taken is.
        uint8_t next[kBufferSize];
        uint32_t next_len = 0;
        status = receive_reply(line, code, next, &next_len, false, &caught_up);
        if (status == 0) {
            std::memcpy(reply, next, next_len);
            len = next_len;
        } else if (status != kNoAnswer) {
            return receive_failure(v, status);
        }
    }

    if (!length_accepted(v, len)) return kBadAnswer;
    if (!frame_well_formed(reply, len)) return v.malformed;
    const uint8_t reader_status = reply[kStatusOffset];
    if (v.status_must_be_zero && reader_status != 0) return kRefused;

    *reply_len = len;
    // The outcome of the final acknowledgement does not change the result:
    // the reply has been accepted either way.
    const uint8_t ack = kAck;
    line.send(&ack, 1);
    return v.status_must_be_zero ? uint8_t{kOk} : reader_status;
}

}  // namespace pkm::protocol
