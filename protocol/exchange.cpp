#include "exchange.h"

#include <chrono>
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

#ifdef PKM_MUTANT_NO_FOREIGN_CODE_CHECK
constexpr bool kForeignCodeCheck = false;  // mutation check: replies of any command pass
#else
constexpr bool kForeignCodeCheck = true;
#endif
#ifdef PKM_MUTANT_NO_SECOND_ACK_RESYNC
constexpr bool kOlderFirst = false;  // mutation check: answers go to the newest request
#else
constexpr bool kOlderFirst = true;
#endif

// Quiet that ends taking answers that came while no request was out, once
// one came: the rest of a late pair follows within a few milliseconds.
constexpr uint32_t kDrainGraceMs = 25;
// The most a request waits, unsent, for a doubtful entry to settle.
constexpr uint32_t kDoubtWaitMs = 1000;

bool foreign(const uint8_t* frame, uint8_t code) { return kForeignCodeCheck && frame[1] != code; }

// Takes the next chunk that could be the reply to a request with `code`:
// skips acknowledgements and frames of other commands, which belong to
// earlier requests, and late answers followed by an acknowledgement.
uint8_t receive_reply(Transport& line, uint8_t code, uint8_t* buf, uint32_t* len, bool fresh) {
    for (;;) {
        *len = 0;
        const uint8_t status = line.receive(buf, len, fresh);
        fresh = false;
        if (status != 0) return status;
        if (is_ack(buf, *len)) continue;
        if (is_stale_then_ack(buf, *len)) continue;
        if (is_frame(buf, *len) && foreign(buf, code)) continue;
        return 0;
    }
}

// One answer inside a chunk: a lone acknowledgement, a whole frame, or
// anything else (then the whole chunk).
enum class ItemKind : uint8_t { kAck, kFrame, kJunk };
struct Item {
    ItemKind kind;
    uint32_t offset;
    uint32_t len;
};

// Splits a chunk into acknowledgements and frames; a chunk that is not made
// of them alone is one junk item. Returns the count (items: kBufferSize).
std::size_t split(const uint8_t* chunk, uint32_t len, Item* items) {
    if (len == 0) return 0;
    if (is_frame(chunk, len)) {
        items[0] = {ItemKind::kFrame, 0, len};
        return 1;
    }
    std::size_t n = 0;
    uint32_t at = 0;
    while (at < len) {
        if (chunk[at] == kAck) {
            items[n++] = {ItemKind::kAck, at, 1};
            ++at;
            continue;
        }
        const uint32_t f = frame_at(chunk + at, len - at);
        if (f == 0) {
            items[0] = {ItemKind::kJunk, 0, len};
            return 1;
        }
        items[n++] = {ItemKind::kFrame, at, f};
        at += f;
    }
    return n;
}

// Whether entry e may still send this answer.
bool may_owe(const Owed& e, ItemKind kind, uint8_t frame_code) {
    if (kind == ItemKind::kAck) return e.ack;
    return e.reply && (e.code == frame_code || !kForeignCodeCheck);
}

// Assigns an answer to the request that sent it: the oldest that may still
// owe it (the reader answers in order). A reply settles its request and
// every older one (their answers came before it, or never will); an
// acknowledgement settles nothing else, since a reader may acknowledge a
// request before it sends the reply owed to the one before. `newest` is
// the id of the request out on the line (0: none). Returns the id of the
// entry, or 0 when no request may owe it.
uint32_t assign(History& h, ItemKind kind, uint8_t frame_code, uint32_t newest) {
    int at = -1;
    if (!kOlderFirst && newest != 0) {
        const int i = h.find(newest);
        if (i >= 0 && may_owe(h[i], kind, frame_code)) at = i;
    }
    for (std::size_t i = 0; at < 0 && i < h.size(); ++i) {
        if (may_owe(h[i], kind, frame_code)) at = static_cast<int>(i);
    }
    if (at < 0) return 0;
    Owed& e = h[static_cast<std::size_t>(at)];
    const uint32_t id = e.id;
    if (kind == ItemKind::kAck) {
        e.ack = false;
        if (!e.reply) h.erase(static_cast<std::size_t>(at));
    } else {
        h.erase_before(static_cast<std::size_t>(at));
        h.erase(0);
    }
    return id;
}

// Assigns the answers of a chunk that came while no request was out.
void assign_chunk(History& h, const uint8_t* chunk, uint32_t len) {
    Item items[kBufferSize];
    const std::size_t n = split(chunk, len, items);
    for (std::size_t k = 0; k < n; ++k) {
        if (items[k].kind == ItemKind::kJunk) continue;
        assign(h, items[k].kind, chunk[items[k].offset + 1], 0);
    }
}

// Judges a chunk taken as the request's reply: its length, its frame, its
// status. On acceptance copies it to `reply` and sends the acknowledgement.
uint8_t accept_reply(Transport& line, const Variant& v, const uint8_t* chunk, uint32_t len,
                     uint8_t* reply, uint32_t* reply_len) {
    if (!length_accepted(v, len)) return kBadAnswer;
    if (!frame_well_formed(chunk, len)) return v.malformed;
    const uint8_t reader_status = chunk[kStatusOffset];
    if (v.status_must_be_zero && reader_status != 0) return kRefused;
    if (reply != chunk) std::memmove(reply, chunk, len);
    *reply_len = len;
    // The outcome of the final acknowledgement does not change the result:
    // the reply has been accepted either way.
    const uint8_t ack = kAck;
    line.send(&ack, 1);
    return v.status_must_be_zero ? uint8_t{kOk} : reader_status;
}

// The exchange with nothing owed: the steps as specified, plus the skipping
// of stale answers. A failure that may leave answers to come adds the
// request to `history`.
uint8_t plain_exchange(Transport& line, const Variant& v, const uint8_t* request,
                       std::size_t request_len, uint8_t* reply, uint32_t* reply_len,
                       History& history) {
    const uint8_t code = request[1];
    const bool has_reply = v.reply_len_a != 0;
    uint8_t status = line.drop_stale();
    if (status != 0) return receive_failure(v, status);
    if (line.send(request, static_cast<uint32_t>(request_len)) != request_len)
        return line.closed() ? uint8_t{kNotOpen} : uint8_t{kWriteFailed};
    const uint64_t sent = line.now_ms();

    // The acknowledgement. A frame here is a late reply to an earlier request:
    // ours cannot come before its acknowledgement.
    uint32_t len = 0;
    bool fresh = true;
    do {
        len = 0;
        status = line.receive(reply, &len, fresh);
        fresh = false;
    } while (status == 0 && is_frame(reply, len));
    // Our acknowledgement may come in one burst right behind late answers.
    if (status == 0 && is_stale_then_ack(reply, len)) {
        reply[0] = reply[len - 1];
        len = 1;
    }
    if (status != 0 || len != 1) {
        // The reader may still acknowledge (and answer) this request later,
        // unless what came was its acknowledgement and reply in one burst.
        const bool merged = status == 0 && len > 1 && reply[0] == kAck &&
                            is_frame(reply + 1, len - 1) && reply[2] == code;
        if ((status == 0 && !merged) || status == kNoAnswer)
            history.push(code, true, has_reply, false, sent);
        return status != 0 ? receive_failure(v, status) : uint8_t{kBadAnswer};
    }
    if (reply[0] != kAck) return v.wrong_ack;
    if (!has_reply) return kOk;

    status = receive_reply(line, code, reply, &len, true);
    if (status != 0) {
        // Acknowledged: the reply may still come, after the time limit.
        if (status == kNoAnswer) history.push(code, false, true, false, sent);
        return receive_failure(v, status);
    }
    return accept_reply(line, v, reply, len, reply, reply_len);
}

// Whether a doubtful entry could be taken for this request's answer, or
// there is no room to track it: then it is not sent yet.
bool must_wait(const History& h, uint8_t code, bool has_reply) {
    if (h.full()) return true;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const Owed& e = h[i];
        if (!e.doubtful) continue;
        if (has_reply ? e.reply && e.code == code : e.ack) return true;
    }
    return false;
}

}  // namespace

uint64_t Transport::now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool History::push(uint8_t code, bool ack, bool reply, bool doubtful, uint64_t sent_ms) {
    if (full()) return false;
    entries_[count_++] = Owed{next_id_++, code, ack, reply, doubtful, sent_ms};
    return true;
}

void History::expire(uint64_t now_ms) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const Owed& e = entries_[i];
        if (!e.ack && !e.reply) continue;
        if (now_ms >= e.sent_ms && now_ms - e.sent_ms > kOwedBoundMs) continue;
        entries_[kept++] = e;
    }
    count_ = kept;
}

void History::erase(std::size_t i) {
    if (i >= count_) return;
    for (std::size_t k = i + 1; k < count_; ++k) entries_[k - 1] = entries_[k];
    --count_;
}

void History::erase_before(std::size_t i) {
    if (i == 0 || i > count_) return;
    for (std::size_t k = i; k < count_; ++k) entries_[k - i] = entries_[k];
    count_ -= i;
}

int History::find(uint32_t id) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (entries_[i].id == id) return static_cast<int>(i);
    }
    return -1;
}

uint8_t run_exchange(Transport& line, const Variant& v, const uint8_t* request,
                     std::size_t request_len, uint8_t* reply, uint32_t* reply_len,
                     History& history) {
    if (request_len < 2) return kWriteFailed;
    const uint8_t code = request[1];
    const bool has_reply = v.reply_len_a != 0;
    history.expire(line.now_ms());
    if (history.empty())
        return plain_exchange(line, v, request, request_len, reply, reply_len, history);

    // Answers that came while no request was out settle what they can.
    // Then, while a doubtful entry could be taken for this request's answer,
    // the request waits unsent.
    uint32_t len = 0;
    uint8_t status = 0;
    const uint64_t start = line.now_ms();
    uint32_t grace = 0;
    for (;;) {
        const uint64_t now = line.now_ms();
        history.expire(now);
        if (history.empty()) break;
        const bool wait = must_wait(history, code, has_reply);
        const uint64_t waited = now - start;
        // A line that keeps babbling does not hold the request back for
        // longer than a doubtful entry would.
        if (waited >= kDoubtWaitMs) {
            if (wait) return kBadAnswer;
            break;
        }
        len = 0;
        status = line.take_waiting(reply, &len,
                                   wait ? kDoubtWaitMs - static_cast<uint32_t>(waited) : grace);
        if (status == kNoAnswer) {
            if (wait) return kBadAnswer;  // the entries stay; nothing was sent
            break;
        }
        if (status != 0) return receive_failure(v, status);
        assign_chunk(history, reply, len);
        grace = kDrainGraceMs;
    }
    if (history.empty())
        return plain_exchange(line, v, request, request_len, reply, reply_len, history);

    status = line.drop_stale();
    if (status != 0) return receive_failure(v, status);
    if (line.send(request, static_cast<uint32_t>(request_len)) != request_len)
        return line.closed() ? uint8_t{kNotOpen} : uint8_t{kWriteFailed};
    history.push(code, true, has_reply, false, line.now_ms());
    const uint32_t ours = history.last_id();

    // Each answer assigned starts a new time limit (the reader is working
    // through what it owes), at most twice per entry.
    int renewals = 2 * static_cast<int>(history.size());
    bool fresh = true;
    bool doubt = false;    // an answer of the kind ours needs went to an older entry
    bool any_ack = false;  // an acknowledgement came after the request
    uint8_t candidate[kBufferSize];
    uint32_t candidate_len = 0;  // a reply of ours held (see below), or 0
    Item items[kBufferSize];
    for (;;) {
        len = 0;
        status = line.receive(reply, &len, fresh);
        fresh = false;
        const int at = history.find(ours);
        if (status == kNoAnswer && candidate_len != 0 && at >= 0) {
            // Nothing followed the candidate: it is ours, and settles every
            // older entry as our reply does.
            history.erase_before(static_cast<std::size_t>(at));
            history.erase(0);
            std::memcpy(reply, candidate, candidate_len);
            return accept_reply(line, v, reply, candidate_len, reply, reply_len);
        }
        if (status != 0) {
            if (status == kNoAnswer && doubt && at >= 0) {
                history[static_cast<std::size_t>(at)].doubtful = true;
                return kBadAnswer;
            }
            return receive_failure(v, status);
        }
        if (at < 0) return kBadAnswer;  // cannot happen: ours is settled only on return
        const std::size_t n = split(reply, len, items);
        for (std::size_t k = 0; k < n; ++k) {
            const Item& it = items[k];
            const int i = history.find(ours);
            Owed& mine = history[static_cast<std::size_t>(i)];
            if (it.kind == ItemKind::kJunk) {
                bool older_owes = false;
                for (int j = 0; j < i; ++j) {
                    const Owed& e = history[static_cast<std::size_t>(j)];
                    older_owes = older_owes || e.ack || e.reply;
                }
                if (older_owes) continue;  // may be theirs
                if (mine.ack) {
                    // In our acknowledgement's place.
                    if (len != 1) return kBadAnswer;
                    mine.ack = false;
                    if (!has_reply) history.erase(static_cast<std::size_t>(i));
                    return v.wrong_ack;
                }
                // In our reply's place: the reply came, damaged.
                history.erase(static_cast<std::size_t>(i));
                if (!has_reply) continue;
                return accept_reply(line, v, reply, len, reply, reply_len);
            }
            if (it.kind == ItemKind::kAck) any_ack = true;
            const uint8_t frame_code = it.kind == ItemKind::kFrame ? reply[it.offset + 1] : 0;
            // A reply of ours before any acknowledgement cannot be: a stray.
            if (it.kind == ItemKind::kFrame && !any_ack) {
                bool older = false;
                for (int j = 0; j < i; ++j)
                    older =
                        older || may_owe(history[static_cast<std::size_t>(j)], it.kind, frame_code);
                if (!older) continue;
            }
            // A reply of our command while our acknowledgement is still owed
            // and an older request is in the middle of its answer (its
            // acknowledgement came, its reply not yet): held as a candidate.
            // If that older reply follows, the candidate came out of turn
            // and is not ours; if nothing follows, it is taken at the time
            // limit (the older request's reply was lost).
            if (kOlderFirst && it.kind == ItemKind::kFrame && mine.ack && mine.reply &&
                !foreign(reply + it.offset, code)) {
                bool older_owes = false, older_mid = false;
                for (int j = 0; j < i; ++j) {
                    const Owed& e = history[static_cast<std::size_t>(j)];
                    older_owes = older_owes || may_owe(e, it.kind, frame_code);
                    older_mid = older_mid || (!e.ack && e.reply);
                }
                if (!older_owes && older_mid) {
                    std::memcpy(candidate, reply + it.offset, it.len);
                    candidate_len = it.len;
                    continue;
                }
            }
            const uint32_t who = assign(history, it.kind, frame_code, ours);
            if (who == 0) continue;  // owed by nobody: a stray answer
            if (who != ours && it.kind == ItemKind::kFrame && candidate_len != 0) {
                candidate_len = 0;  // an older reply after it: it was out of turn
                doubt = true;
            }
            if (renewals > 0) {
                --renewals;
                fresh = true;
            }
            if (who != ours) {
                if (has_reply ? it.kind == ItemKind::kFrame && !foreign(reply + it.offset, code)
                              : it.kind == ItemKind::kAck)
                    doubt = true;
                continue;
            }
            // Ours (assign has settled it, and with a reply every older one).
            if (it.kind == ItemKind::kAck) {
                if (has_reply) continue;
                return kOk;
            }
            if (it.offset != 0) std::memmove(reply, reply + it.offset, it.len);
            return accept_reply(line, v, reply, it.len, reply, reply_len);
        }
    }
}

}  // namespace pkm::protocol
