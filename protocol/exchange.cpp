#include "exchange.h"

#include <chrono>
#include <cstring>

#include "frame.h"
#include "result.h"

namespace pkm::protocol {
namespace {

// Mutation checks: each switch turns one rule off, so that the soak can
// show that the rule is what keeps the results right.
#ifdef PKM_MUTANT_NO_FOREIGN_CODE_CHECK
constexpr bool kForeignCodeCheck = false;  // replies of any command may be ours
#else
constexpr bool kForeignCodeCheck = true;
#endif
#ifdef PKM_MUTANT_NO_OLDER_FIRST
constexpr bool kOlderFirst = false;  // answers go to the newest request that may owe them
#else
constexpr bool kOlderFirst = true;
#endif
#ifdef PKM_MUTANT_NO_NOISE_SETTLES_NOTHING
constexpr bool kNoiseSettlesNothing = false;  // noise in an answer's place settles its request
#else
constexpr bool kNoiseSettlesNothing = true;
#endif
#ifdef PKM_MUTANT_NO_OWN_ACK_BEFORE_REPLY
constexpr bool kOwnAckBeforeReply = false;  // a reply held for want of our ack is taken at the limit
#else
constexpr bool kOwnAckBeforeReply = true;
#endif

// Quiet that ends taking answers that came while no request was out, once
// one came: the rest of a late pair follows within a few milliseconds.
constexpr uint32_t kDrainGraceMs = 25;
// The most a request waits, unsent, for a doubtful entry to settle.
constexpr uint32_t kDoubtWaitMs = 1000;

bool length_accepted(const Variant& v, uint32_t len) {
    if (v.reply_or_longer) return len >= v.reply_len_a;
    return len == v.reply_len_a || len == v.reply_len_b;
}

// A chunk that passes the reply checks at its own length (start byte, end
// byte, checksum), as a reply is judged.
bool is_frame(const uint8_t* chunk, uint32_t len) {
    return len >= kMinReply && frame_well_formed(chunk, len);
}

bool is_ack(const uint8_t* chunk, uint32_t len) { return len == 1 && chunk[0] == kAck; }

// The length a frame starting at `bytes` has by its length byte, or 0 when
// there are not enough bytes to tell or it would not fit the room left.
uint32_t shaped_len(const uint8_t* bytes, uint32_t room) {
    if (room < kFrameOverhead || bytes[0] != kStart) return 0;
    const uint32_t total = bytes[2] + static_cast<uint32_t>(kFrameOverhead);
    return total <= room && bytes[total - 1] == kEnd ? total : 0;
}

// Length of the well-formed frame that starts chunk (by its length byte),
// or 0.
uint32_t frame_at(const uint8_t* chunk, uint32_t len) {
    const uint32_t total = shaped_len(chunk, len);
    return total != 0 && frame_whole(chunk, total) ? total : 0;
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

// One piece of a chunk. Answers: a lone acknowledgement, a frame, a damaged
// frame (a frame's shape, its checksum wrong), a frame whose head came in an
// earlier chunk (joined). Anything else is noise.
enum class ItemKind : uint8_t { kAck, kFrame, kDamaged, kJoined, kNoise };
struct Item {
    ItemKind kind;
    uint32_t offset;  // in the chunk (kJoined: in the joined frame)
    uint32_t len;
    uint8_t code;  // frames: their command code
};
constexpr std::size_t kMaxItems = kBufferSize + 1;

// Splits a chunk into items (room for kMaxItems). A chunk that is not made
// of answers alone is noise, but for the whole frames inside it: their
// checksum vouches for them, while an acknowledgement byte among noise
// could be anything. A chunk that may be the head of a frame cut off by a
// pause is kept in `h`; one that completes a kept head gives a joined frame
// (left in `joined`) first.
std::size_t split(History& h, const uint8_t* chunk, uint32_t len, uint64_t now, Item* items,
                  uint8_t* joined) {
    std::size_t n = 0;
    uint32_t at = h.join_head(chunk, len, joined);
    if (at != 0) items[n++] = {ItemKind::kJoined, 0, static_cast<uint32_t>(joined[2] + kFrameOverhead), joined[1]};
    if (at >= len) return n;
    const uint8_t* rest = chunk + at;
    const uint32_t rest_len = len - at;
    if (is_frame(rest, rest_len)) {
        items[n++] = {ItemKind::kFrame, at, rest_len, rest[1]};
        return n;
    }
    // A frame too long for a chunk, cut at the chunk's size: damaged.
    if (rest_len == kBufferSize && rest[0] == kStart && rest[2] + kFrameOverhead > kBufferSize) {
        items[n++] = {ItemKind::kDamaged, at, rest_len, rest[1]};
        return n;
    }
    const std::size_t first = n;
    uint32_t pos = 0;
    while (pos < rest_len) {
        if (rest[pos] == kAck) {
            items[n++] = {ItemKind::kAck, at + pos, 1, 0};
            ++pos;
            continue;
        }
        const uint32_t f = shaped_len(rest + pos, rest_len - pos);
        if (f == 0) break;
        const bool whole = frame_whole(rest + pos, f);
        items[n++] = {whole ? ItemKind::kFrame : ItemKind::kDamaged, at + pos, f, rest[pos + 1]};
        pos += f;
    }
    if (pos == rest_len) return n;

    // Noise. Whole frames inside it still count.
    n = first;
    for (uint32_t p = 0; p < rest_len;) {
        const uint32_t f = frame_at(rest + p, rest_len - p);
        if (f == 0) {
            ++p;
            continue;
        }
        items[n++] = {ItemKind::kFrame, at + p, f, rest[p + 1]};
        p += f;
    }
    items[n++] = {ItemKind::kNoise, at, rest_len, 0};
    if (at == 0) h.keep_head(chunk, len, now);
    return n;
}

bool may_owe_reply(const Owed& e, uint8_t code) {
    return e.reply && (e.code == code || !kForeignCodeCheck);
}

// Whether an entry older than entry i may still owe this answer: the one
// question every step asks before it takes an answer for a newer request.
// kind kAck: an acknowledgement; a frame kind: a reply of `code`; kNoise:
// any answer at all.
bool older_may_owe(const History& h, std::size_t i, ItemKind kind, uint8_t code) {
    for (std::size_t j = 0; j < i && j < h.size(); ++j) {
        const Owed& e = h[j];
        if (kind == ItemKind::kAck ? e.ack
            : kind == ItemKind::kNoise ? e.ack || e.reply
                                        : may_owe_reply(e, code))
            return true;
    }
    return false;
}

// The entry that sent this answer: the oldest that may owe it (the reader
// answers in order), or with the mutation check the newest request `ours`
// when it may. -1 when no request may owe it.
int owner(const History& h, ItemKind kind, uint8_t code, uint32_t ours) {
    if (!kOlderFirst && ours != 0) {
        const int i = h.find(ours);
        if (i >= 0 && (kind == ItemKind::kAck ? h[i].ack : may_owe_reply(h[i], code))) return i;
    }
    for (std::size_t i = 0; i < h.size(); ++i) {
        if (kind == ItemKind::kAck ? h[i].ack : may_owe_reply(h[i], code))
            return static_cast<int>(i);
    }
    return -1;
}

// A reply came for entry i: it is settled in full (an acknowledgement it
// still owed was lost), so are the older requests of its command (their
// replies would have come first), and the older requests of other commands
// owe no acknowledgement any more; the replies those owe stay owed, since
// a reply carries its command and this one says nothing of theirs.
void settle_reply(History& h, std::size_t i) {
    const uint8_t code = h[i].code;
    std::size_t kept = 0;
    for (std::size_t j = 0; j < h.size(); ++j) {
        Owed e = h[j];
        if (j < i) {
            if (e.code == code || !kForeignCodeCheck) continue;
            e.ack = false;
            if (!e.reply) continue;
        } else if (j == i) {
            continue;
        }
        h[kept++] = e;
    }
    while (h.size() > kept) h.erase(h.size() - 1);
}

// An acknowledgement came for entry i.
void settle_ack(History& h, std::size_t i) {
    h[i].ack = false;
    if (!h[i].reply) h.erase(i);
}

// Books the answers of a chunk that came while no request was out.
void book_chunk(History& h, const uint8_t* chunk, uint32_t len, uint64_t now) {
    Item items[kMaxItems];
    uint8_t joined[kBufferSize];
    const std::size_t n = split(h, chunk, len, now, items, joined);
    for (std::size_t k = 0; k < n; ++k) {
        const Item& it = items[k];
        if (it.kind == ItemKind::kNoise) continue;
        const int i = owner(h, it.kind, it.code, 0);
        if (i < 0) continue;
        if (it.kind == ItemKind::kAck) {
            settle_ack(h, static_cast<std::size_t>(i));
        } else {
            settle_reply(h, static_cast<std::size_t>(i));
        }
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

uint8_t send_request(Transport& line, const Variant& v, const uint8_t* request,
                     std::size_t request_len) {
    const uint8_t status = line.drop_stale();
    if (status != 0) return receive_failure(v, status);
    if (line.send(request, static_cast<uint32_t>(request_len)) != request_len)
        return line.closed() ? uint8_t{kNotOpen} : uint8_t{kWriteFailed};
    return kOk;
}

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
        if (is_frame(buf, *len) && kForeignCodeCheck && buf[1] != code) continue;
        return 0;
    }
}

// Whether the chunk in the reply's place settled the request: a reply of
// its command came in it, whole or damaged. Noise did not, and the reply
// may still come.
bool reply_came(History& h, const uint8_t* chunk, uint32_t len, uint8_t code, uint64_t now) {
    if (!kNoiseSettlesNothing) return true;
    Item items[kMaxItems];
    uint8_t joined[kBufferSize];
    const std::size_t n = split(h, chunk, len, now, items, joined);
    for (std::size_t k = 0; k < n; ++k) {
        if ((items[k].kind == ItemKind::kFrame || items[k].kind == ItemKind::kDamaged) &&
            items[k].code == code)
            return true;
    }
    return false;
}

// The exchange with nothing owed: the steps as specified, plus the skipping
// of stale answers. A failure that may leave answers to come adds the
// request to `history`.
uint8_t plain_exchange(Transport& line, const Variant& v, const uint8_t* request,
                       std::size_t request_len, uint8_t* reply, uint32_t* reply_len,
                       History& history) {
    const uint8_t code = request[1];
    const bool has_reply = v.has_reply();
    uint8_t status = send_request(line, v, request, request_len);
    if (status != kOk) return status;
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
    if (status != 0) {
        // The reader may still acknowledge (and answer) this request later.
        if (status == kNoAnswer) history.push(code, true, has_reply, false, sent);
        return receive_failure(v, status);
    }
    if (len != 1 || reply[0] != kAck) {
        // Not our acknowledgement. Only the acknowledgement and our reply
        // in one burst settle the request; anything else is noise, and
        // both may still come.
        const bool merged = len > 1 && reply[0] == kAck && is_frame(reply + 1, len - 1) &&
                            reply[2] == code;
        if (!merged) {
            history.push(code, true, has_reply, false, sent);
            Item items[kMaxItems];
            uint8_t joined[kBufferSize];
            split(history, reply, len, line.now_ms(), items, joined);
        }
        return len != 1 ? uint8_t{kBadAnswer} : v.wrong_ack;
    }
    if (!has_reply) return kOk;

    status = receive_reply(line, code, reply, &len, true);
    if (status != 0) {
        // Acknowledged: the reply may still come, after the time limit.
        if (status == kNoAnswer) history.push(code, false, true, false, sent);
        return receive_failure(v, status);
    }
    if (!is_frame(reply, len) && !reply_came(history, reply, len, code, line.now_ms()))
        history.push(code, false, true, false, sent);
    return accept_reply(line, v, reply, len, reply, reply_len);
}

// Whether a doubtful entry could be taken for this request's answer, or
// there is no room to track it: then it is not sent yet. A doubtful entry
// holds the request back until it is settled in full.
bool held_back(const History& h, uint8_t code, bool has_reply) {
    if (h.full()) return true;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const Owed& e = h[i];
        if (!e.doubtful) continue;
        if (has_reply ? e.code == code && (e.ack || e.reply) : e.ack) return true;
    }
    return false;
}

// Before sending: answers that came while no request was out settle what
// they can; while a doubtful entry could be taken for this request's
// answer, the request waits unsent. Returns 0 to send, or the failure.
uint8_t settle_before_sending(Transport& line, const Variant& v, uint8_t code, History& history,
                              uint8_t* buf) {
    const uint64_t start = line.now_ms();
    uint32_t grace = 0;
    for (;;) {
        const uint64_t now = line.now_ms();
        history.expire(now);
        if (history.empty()) return kOk;
        const bool wait = held_back(history, code, v.has_reply());
        const uint64_t waited = now - start;
        // A line that keeps babbling does not hold the request back for
        // longer than a doubtful entry would.
        if (waited >= kDoubtWaitMs) return wait ? uint8_t{kBadAnswer} : uint8_t{kOk};
        uint32_t len = 0;
        const uint8_t status = line.take_waiting(
            buf, &len, wait ? kDoubtWaitMs - static_cast<uint32_t>(waited) : grace);
        // Nothing came: the entries stay; a request held back is not sent.
        if (status == kNoAnswer) return wait ? uint8_t{kBadAnswer} : uint8_t{kOk};
        if (status != 0) return receive_failure(v, status);
        book_chunk(history, buf, len, line.now_ms());
        grace = kDrainGraceMs;
    }
}

// What the answers seen after our request tell so far.
struct Progress {
    bool ack_since_send = false;  // an acknowledgement came after the request
    bool own_ack = false;         // one was assigned to ours
    bool doubt = false;  // an answer of the kind ours needs went to an older entry
    // A reply that is ours by command and order came before our own
    // acknowledgement. It may be ours only if an acknowledgement came after
    // the request before it (an older request that may still owe one took
    // that one, but may have been lost) and nothing follows it.
    bool held = false;
    bool held_after_ack = false;
    uint8_t held_reply[kBufferSize];
    uint32_t held_len = 0;

    // An answer after the held reply: it was not ours, or cannot be told.
    void contradict_held() {
        if (!held) return;
        held = false;
        doubt = true;
    }
};

// What one item means for our request: go on waiting, or the result.
enum class Step : uint8_t { kGoOn, kRenew, kDone };

// An answer frame (whole, damaged or joined) after our request.
Step take_frame(Transport& line, const Variant& v, History& h, uint32_t ours, const Item& it,
                const uint8_t* bytes, uint8_t code, Progress& p, uint8_t* reply,
                uint32_t* reply_len, uint8_t* result) {
    const int i = owner(h, it.kind, it.code, it.kind == ItemKind::kJoined ? 0 : ours);
    if (i < 0) return Step::kGoOn;  // owed by nobody: a stray answer
    const std::size_t at = static_cast<std::size_t>(i);
    if (h[at].id != ours) {
        // An older request's reply. One of our command may have been ours.
        if (it.code == code && h.find(ours) > i) p.doubt = true;
        p.contradict_held();
        settle_reply(h, at);
        return Step::kRenew;
    }
    // A joined frame began before our request went out: never ours.
    if (it.kind == ItemKind::kJoined) return Step::kGoOn;
    if (!p.own_ack) {
        // Before our own acknowledgement: held, see Progress.
        if (p.held) p.doubt = true;
        p.held = true;
        p.held_after_ack = p.ack_since_send;
        std::memcpy(p.held_reply, bytes + it.offset, it.len);
        p.held_len = it.len;
        return Step::kGoOn;
    }
    p.contradict_held();
    settle_reply(h, at);
    if (it.offset != 0) std::memmove(reply, bytes + it.offset, it.len);
    *result = accept_reply(line, v, reply, it.len, reply, reply_len);
    return Step::kDone;
}

// The answers after our request, until ours are complete or the time
// limits have passed. Each answer assigned starts a new time limit (the
// reader is working through what it owes), at most twice per entry.
uint8_t collect_answers(Transport& line, const Variant& v, uint8_t code, uint32_t ours,
                        uint8_t* reply, uint32_t* reply_len, History& history) {
    const bool has_reply = v.has_reply();
    int renewals = 2 * static_cast<int>(history.size());
    bool fresh = true;
    Progress p;
    Item items[kMaxItems];
    uint8_t joined[kBufferSize];
    for (;;) {
        uint32_t len = 0;
        const uint8_t status = line.receive(reply, &len, fresh);
        fresh = false;
        const int at = history.find(ours);
        if (status != 0) {
            // Nothing followed a held reply: ours if an acknowledgement came
            // before it (the mutation check takes it in any case).
            if (status == kNoAnswer && at >= 0 && p.held &&
                (p.held_after_ack || !kOwnAckBeforeReply)) {
                settle_reply(history, static_cast<std::size_t>(at));
                std::memcpy(reply, p.held_reply, p.held_len);
                return accept_reply(line, v, reply, p.held_len, reply, reply_len);
            }
            if (status == kNoAnswer && (p.doubt || p.held) && at >= 0) {
                history[static_cast<std::size_t>(at)].doubtful = true;
                return kBadAnswer;
            }
            return receive_failure(v, status);
        }
        if (at < 0) return kBadAnswer;  // cannot happen: ours is settled only on return
        const std::size_t n = split(history, reply, len, line.now_ms(), items, joined);
        for (std::size_t k = 0; k < n; ++k) {
            const Item& it = items[k];
            const std::size_t mine_at = static_cast<std::size_t>(history.find(ours));
            Step step = Step::kGoOn;
            if (it.kind == ItemKind::kNoise) {
                // Noise settles nothing. Where no older request may still
                // answer, it stands in our answer's place, and the call
                // fails as the command's rules say; ours still owes it.
                if (older_may_owe(history, mine_at, ItemKind::kNoise, 0)) continue;
                const Owed mine = history[mine_at];
                if (!kNoiseSettlesNothing) history.erase(mine_at);  // the mutant: noise settles it
                if (mine.ack) return len != 1 ? uint8_t{kBadAnswer} : v.wrong_ack;
                if (!has_reply) continue;
                return accept_reply(line, v, reply, len, reply, reply_len);
            }
            if (it.kind == ItemKind::kAck) {
                p.ack_since_send = true;
                p.contradict_held();
                const int w = owner(history, it.kind, 0, ours);
                if (w < 0) continue;  // owed by nobody: a stray answer
                const bool mine = history[static_cast<std::size_t>(w)].id == ours;
                settle_ack(history, static_cast<std::size_t>(w));
                if (mine && !has_reply) return kOk;
                if (mine) p.own_ack = true;
                if (!mine && !has_reply) p.doubt = true;
                step = Step::kRenew;
            } else {
                uint8_t result = 0;
                step = take_frame(line, v, history, ours, it,
                                  it.kind == ItemKind::kJoined ? joined : reply, code, p, reply,
                                  reply_len, &result);
                if (step == Step::kDone) return result;
            }
            if (step == Step::kRenew && renewals > 0) {
                --renewals;
                fresh = true;
            }
        }
    }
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
    if (head_len_ != 0 && now_ms >= head_ms_ && now_ms - head_ms_ > kOwedBoundMs) head_len_ = 0;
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

void History::keep_head(const uint8_t* chunk, uint32_t len, uint64_t now_ms) {
    head_len_ = 0;
    if (len == 0 || chunk[0] != kStart || len >= kHeadCapacity) return;
    // Shorter than its length byte says (or too short to say), and a frame
    // of that length fits a chunk.
    if (len >= 3 && (chunk[2] + kFrameOverhead <= len || chunk[2] + kFrameOverhead > kBufferSize))
        return;
    std::memcpy(head_, chunk, len);
    head_len_ = len;
    head_ms_ = now_ms;
}

uint32_t History::join_head(const uint8_t* chunk, uint32_t len, uint8_t* frame) {
    const uint32_t have = head_len_;
    head_len_ = 0;
    if (have == 0 || len == 0) return 0;
    uint8_t joined[kHeadCapacity + kBufferSize];
    std::memcpy(joined, head_, have);
    const uint32_t more = len < kBufferSize ? len : static_cast<uint32_t>(kBufferSize);
    std::memcpy(joined + have, chunk, more);
    if (have + more < 3) return 0;
    const uint32_t total = joined[2] + static_cast<uint32_t>(kFrameOverhead);
    if (total <= have || total > have + more || total > kBufferSize) return 0;
    if (!frame_whole(joined, total)) return 0;
    std::memcpy(frame, joined, total);
    return total - have;
}

uint8_t run_exchange(Transport& line, const Variant& v, const uint8_t* request,
                     std::size_t request_len, uint8_t* reply, uint32_t* reply_len,
                     History& history) {
    if (request_len < 2) return kWriteFailed;
    const uint8_t code = request[1];
    history.expire(line.now_ms());
    if (!history.empty()) {
        const uint8_t status = settle_before_sending(line, v, code, history, reply);
        if (status != kOk) return status;
    }
    if (history.empty()) {
        // Nothing owed: the rest of a cut-off frame would settle nothing.
        history.forget_head();
        return plain_exchange(line, v, request, request_len, reply, reply_len, history);
    }

    const uint8_t status = send_request(line, v, request, request_len);
    if (status != kOk) return status;
    history.push(code, true, v.has_reply(), false, line.now_ms());
    return collect_answers(line, v, code, history.last_id(), reply, reply_len, history);
}

}  // namespace pkm::protocol
