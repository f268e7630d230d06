// The command exchange against a scripted line: every row of the variants
// table, for each kind of command, and random chunks.
#include "protocol/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "protocol/crc.h"
#include "protocol/frame.h"

namespace pkm::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// A line that returns scripted chunks and records what was sent. When the
// script runs out, receive reports 4 (nothing within the time limit).
class ScriptedLine final : public Transport {
public:
    struct Chunk {
        uint8_t status;
        Bytes bytes;
    };

    uint8_t drop_stale() override {
        ++drops;
        EXPECT_TRUE(sent.empty()) << "dropped after sending";
        return drop_status;
    }

    uint32_t send(const uint8_t* data, uint32_t len) override {
        sent.emplace_back(data, data + len);
        if (!send_results.empty()) {
            const uint32_t r = send_results.front();
            send_results.pop_front();
            return r;
        }
        return len;
    }

    uint8_t receive(uint8_t* buf, uint32_t* len, bool fresh) override {
        ++receives;
        if (fresh) ++fresh_waits;
        if (script.empty()) {
            *len = 0;
            return 4;
        }
        const Chunk c = script.front();
        script.pop_front();
        if (c.status != 0) {
            *len = 0;
            return c.status;
        }
        EXPECT_LE(c.bytes.size(), kBufferSize) << "bad script";
        if (!c.bytes.empty()) std::memcpy(buf, c.bytes.data(), c.bytes.size());
        *len = static_cast<uint32_t>(c.bytes.size());
        return 0;
    }

    bool closed() override { return link_closed; }
    uint64_t now_ms() override { return clock_ms; }
    // Chunks that came while no request was out: taken only before sending.
    uint8_t take_waiting(uint8_t* buf, uint32_t* len, uint32_t) override {
        EXPECT_TRUE(sent.empty()) << "took a waiting chunk after sending";
        clock_ms += ms_per_take;
        ++takes;
        *len = 0;
        if (waiting.empty()) return 4;
        const Bytes b = waiting.front();
        waiting.pop_front();
        std::memcpy(buf, b.data(), b.size());
        *len = static_cast<uint32_t>(b.size());
        return 0;
    }

    void chunk(Bytes bytes) { script.push_back({0, std::move(bytes)}); }
    void failure(uint8_t status) { script.push_back({status, {}}); }

    std::deque<Chunk> script;
    std::deque<uint32_t> send_results;  // overrides send's result, in order
    std::vector<Bytes> sent;
    int receives = 0;
    int fresh_waits = 0;  // receives that started a new time limit
    int drops = 0;
    uint8_t drop_status = 0;
    bool link_closed = false;
    uint64_t clock_ms = 1000000;
    std::deque<Bytes> waiting;
    uint64_t ms_per_take = 0;  // time each take_waiting lets pass
    int takes = 0;
};

const Bytes kAckChunk = {kAck};
constexpr uint32_t kUntouched = 0xDEADBEEF;

// A well-formed reply frame of exactly `len` bytes (len >= 6) with `status`.
Bytes reply_frame(std::size_t len, uint8_t status, uint8_t code = 0x24) {
    Bytes f(len);
    f[0] = kStart;
    f[1] = code;
    f[2] = static_cast<uint8_t>(len - kFrameOverhead);
    f[3] = status;
    for (std::size_t i = 4; i + 2 < len; ++i) f[i] = static_cast<uint8_t>(0xA0 + i);
    f[len - 2] = crc8(f.data() + 1, len - 3);
    f[len - 1] = kEnd;
    return f;
}

// Something of `len` bytes for lengths a reply may not have: well-formed
// where the length allows it, so only the length can be the reason.
Bytes any_chunk(std::size_t len) {
    if (len >= 6) return reply_frame(len, 0);
    Bytes f(len, 0x00);
    if (len >= 1) f[0] = kStart;
    if (len >= 2) f[len - 1] = kEnd;
    if (len >= 4) f[len - 2] = crc8(f.data() + 1, len - 3);
    return f;
}

// The variants table, written out independently of the constants under
// test: a wrong constant shows up as a failing row.
struct Kind {
    const char* name;
    const Variant* variant;
    bool passes_failure;            // receive failure passed on (else 6)
    uint8_t wrong_ack;              // one-byte answer other than 0x55
    std::vector<uint32_t> lengths;  // accepted reply lengths; empty: no reply
    bool or_longer;                 // and every greater length
    uint8_t malformed;              // bad start, end or checksum
    bool status_must_be_zero;       // else the status is returned

    bool has_reply() const { return !lengths.empty(); }
    bool accepts(uint32_t len) const {
        if (or_longer && len >= lengths.front()) return true;
        return std::find(lengths.begin(), lengths.end(), len) != lengths.end();
    }
    // First and last accepted lengths (and one between for open ranges).
    std::vector<uint32_t> sample_lengths() const {
        if (or_longer) return {lengths.front(), 22, kBufferSize};
        return lengths;
    }
};

// The first two have no reply frame.
const Kind kKinds[] = {
    {"Reset", &variant::kReset, true, 255, {}, false, 0, false},
    {"LightBeepAndSleep", &variant::kAckOnly, false, 255, {}, false, 0, false},
    {"Version", &variant::kVersion, false, 6, {6, 9}, false, 255, true},
    {"State", &variant::kState, false, 6, {6, 7}, false, 255, true},
    {"LogOnAndSetPassword", &variant::kPassword, false, 6, {6}, false, 255, true},
    {"ChangePasswordKeyAndWrite", &variant::kStatus6, true, 6, {6}, false, 2, false},
    {"CardType", &variant::kCardType, true, 6, {6, 15}, false, 2, false},
    {"ReadCard", &variant::kReadCard, true, 6, {6}, true, 2, false},
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class Exchange : public ::testing::TestWithParam<Kind> {
protected:
    // A request like the ones commands send (its content does not matter
    // to the exchange).
    const Bytes request = {
        0x02, 0x24, 0x01, 0x07, crc8_step(0x07, crc8_step(0x01, crc8_step(0x24, 0))), 0x03};

    // Each run starts with nothing owed: these are the specified cases.
    uint8_t run(ScriptedLine& line) {
        history = History{};
        reply_len = kUntouched;
        std::fill(std::begin(reply), std::end(reply), 0xEE);
        return run_exchange(line, *GetParam().variant, request.data(), request.size(), reply,
                            &reply_len, history);
    }
    // Nothing but the request went out.
    void expect_only_request(const ScriptedLine& line) {
        ASSERT_EQ(line.sent.size(), 1u);
        EXPECT_EQ(line.sent[0], request);
    }
    // The request, then exactly one acknowledgement.
    void expect_request_and_ack(const ScriptedLine& line) {
        ASSERT_EQ(line.sent.size(), 2u);
        EXPECT_EQ(line.sent[0], request);
        EXPECT_EQ(line.sent[1], kAckChunk);
    }

    uint8_t reply[kBufferSize];
    uint32_t reply_len = kUntouched;
    History history;
};

// A closed link (1) gives 1 whatever the kind: only another thread closes
// it while an exchange runs.
uint8_t receive_failure(const Kind& k, uint8_t status) {
    if (status == 1) return 1;
    return k.passes_failure ? status : 6;
}

// Only for kinds with a reply frame.
class ExchangeWithReply : public Exchange {};

TEST_P(Exchange, ReceiveFailureOnTheAcknowledgement) {
    const Kind& k = GetParam();
    for (uint8_t status : {1, 2, 4}) {
        SCOPED_TRACE(status);
        ScriptedLine line;
        line.failure(status);
        EXPECT_EQ(run(line), receive_failure(k, status));
        expect_only_request(line);
        EXPECT_EQ(line.receives, 1);
        EXPECT_EQ(reply_len, kUntouched);
    }
}

TEST_P(Exchange, ReceiveFailureOnTheReply) {
    const Kind& k = GetParam();
    if (!k.has_reply()) {
        // Without a reply the exchange must not wait for one.
        ScriptedLine line;
        line.chunk(kAckChunk);
        line.chunk(reply_frame(6, 0));  // must stay unread
        EXPECT_EQ(run(line), 0);
        expect_only_request(line);
        EXPECT_EQ(line.receives, 1);
        return;
    }
    for (uint8_t status : {1, 2, 4}) {
        SCOPED_TRACE(status);
        ScriptedLine line;
        line.chunk(kAckChunk);
        line.failure(status);
        EXPECT_EQ(run(line), receive_failure(k, status));
        expect_only_request(line);
        EXPECT_EQ(line.receives, 2);
        EXPECT_EQ(reply_len, kUntouched);
    }
}

TEST_P(Exchange, AcknowledgementOfWrongLength) {
    Bytes merged = kAckChunk;
    const Bytes r = reply_frame(9, 0);
    merged.insert(merged.end(), r.begin(), r.end());
    // (Acknowledgements alone, or behind whole frames, are late answers
    // followed by ours: see ExchangeResync.)
    const Bytes cases[] = {{},           merged,      {kAck, 0x11}, {0x11, kAck},
                           {kAck, 0x02}, {0x02, kAck}, {kAck, kAck, 0x03}};
    for (const Bytes& ack : cases) {
        SCOPED_TRACE(ack.size());
        ScriptedLine line;
        line.chunk(ack);
        line.chunk(reply_frame(9, 0));
        EXPECT_EQ(run(line), 6);
        expect_only_request(line);
        EXPECT_EQ(line.receives, 1);
        EXPECT_EQ(reply_len, kUntouched);
    }
}

TEST_P(Exchange, WrongAcknowledgementByte) {
    const Kind& k = GetParam();
    for (uint8_t b : {0x00, 0x02, 0x03, 0x54, 0x56, 0xAA, 0xD5, 0xFF}) {
        SCOPED_TRACE(int(b));
        ScriptedLine line;
        line.chunk({b});
        line.chunk(reply_frame(6, 0));
        EXPECT_EQ(run(line), k.wrong_ack);
        expect_only_request(line);
        EXPECT_EQ(line.receives, 1);
    }
}

TEST_P(ExchangeWithReply, ReplyLengths) {
    const Kind& k = GetParam();
    for (uint32_t len = 1; len <= kBufferSize; ++len) {
        SCOPED_TRACE(len);
        const Bytes chunk = any_chunk(len);
        ScriptedLine line;
        line.chunk(kAckChunk);
        line.chunk(chunk);
        const uint8_t result = run(line);
        if (k.accepts(len)) {
            EXPECT_EQ(result, 0);
            expect_request_and_ack(line);
            ASSERT_EQ(reply_len, len);
            EXPECT_EQ(Bytes(reply, reply + len), chunk);
        } else {
            EXPECT_EQ(result, 6);
            expect_only_request(line);
            EXPECT_EQ(reply_len, kUntouched);
        }
    }
}

TEST_P(ExchangeWithReply, MalformedReplyIsRejectedWithoutAcknowledgement) {
    const Kind& k = GetParam();
    struct Damage {
        const char* what;
        void (*apply)(Bytes&);
    };
    const Damage damages[] = {
        {"start 0x00", [](Bytes& f) { f[0] = 0x00; }},
        {"start 0x03", [](Bytes& f) { f[0] = 0x03; }},
        {"end 0x00", [](Bytes& f) { f.back() = 0x00; }},
        {"end 0x02", [](Bytes& f) { f.back() = 0x02; }},
        {"checksum + 1", [](Bytes& f) { ++f[f.size() - 2]; }},
        {"checksum ^ 0x80", [](Bytes& f) { f[f.size() - 2] ^= 0x80; }},
        {"status flipped", [](Bytes& f) { f[3] ^= 0x01; }},
        {"code flipped", [](Bytes& f) { f[1] ^= 0x40; }},
    };
    for (uint32_t len : k.sample_lengths()) {
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(d.what) + ", length " + std::to_string(len));
            Bytes chunk = reply_frame(len, 0);
            d.apply(chunk);
            ScriptedLine line;
            line.chunk(kAckChunk);
            line.chunk(chunk);
            EXPECT_EQ(run(line), k.malformed);
            expect_only_request(line);
            EXPECT_EQ(reply_len, kUntouched);
        }
    }
}

TEST_P(ExchangeWithReply, StatusByte) {
    const Kind& k = GetParam();
    for (uint32_t len : k.sample_lengths()) {
        for (uint8_t status : {0x00, 0x01, 0x03, 0x05, 0x10, 0x55, 0xFF}) {
            SCOPED_TRACE("status " + std::to_string(status) + ", length " + std::to_string(len));
            ScriptedLine line;
            line.chunk(kAckChunk);
            line.chunk(reply_frame(len, status));
            const uint8_t result = run(line);
            if (k.status_must_be_zero && status != 0) {
                EXPECT_EQ(result, 255);
                expect_only_request(line);
                EXPECT_EQ(reply_len, kUntouched);
            } else {
                EXPECT_EQ(result, k.status_must_be_zero ? 0 : status);
                expect_request_and_ack(line);
                EXPECT_EQ(reply_len, len);
                EXPECT_EQ(reply[kStatusOffset], status);
            }
        }
    }
}

TEST_P(ExchangeWithReply, FinalAcknowledgementOutcomeDoesNotChangeTheResult) {
    const Kind& k = GetParam();
    const uint8_t status = k.status_must_be_zero ? 0 : 0x21;
    ScriptedLine line;
    line.chunk(kAckChunk);
    line.chunk(reply_frame(k.lengths.front(), status));
    line.send_results = {static_cast<uint32_t>(request.size()), 0};  // the ack fails
    EXPECT_EQ(run(line), status);
    expect_request_and_ack(line);
    EXPECT_EQ(line.receives, 2);
}

TEST_P(Exchange, ShortWriteGivesThreeAndReceivesNothing) {
    const auto n = static_cast<uint32_t>(request.size());
    for (uint32_t written : {0u, 1u, n - 1, n + 1}) {
        SCOPED_TRACE(written);
        ScriptedLine line;
        line.chunk(kAckChunk);
        line.chunk(reply_frame(9, 0));
        line.send_results = {written};
        EXPECT_EQ(run(line), 3);
        expect_only_request(line);
        EXPECT_EQ(line.receives, 0);
        EXPECT_EQ(reply_len, kUntouched);
    }
}

// Another thread closed the link between the stale-input drop and the
// write: the command ends with 1, as every command a close cuts short.
TEST_P(Exchange, WriteRefusedByALinkClosedMeanwhileGivesOne) {
    ScriptedLine line;
    line.chunk(kAckChunk);
    line.send_results = {0};
    line.link_closed = true;
    EXPECT_EQ(run(line), 1);
    expect_only_request(line);
    EXPECT_EQ(line.receives, 0);
    EXPECT_EQ(reply_len, kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Exchange, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Kinds, ExchangeWithReply,
                         ::testing::ValuesIn(kKinds + 2, std::end(kKinds)),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.name);
                         });

// Resynchronisation, on a status-returning command (0x24) so that the
// result names the frame taken: each frame below carries its own status.
// An owed entry, as the rows give it: command, what it still owes, whether
// it is doubtful, how long ago it was sent.
struct Entry {
    uint8_t code;
    bool ack;
    bool reply;
    bool doubtful = false;
    uint64_t age_ms = 1500;
    bool operator==(const Entry& o) const {
        return code == o.code && ack == o.ack && reply == o.reply && doubtful == o.doubtful;
    }
};
void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{" << int(e.code) << (e.ack ? " ack" : "") << (e.reply ? " reply" : "")
        << (e.doubtful ? " doubtful" : "") << "}";
}

struct ResyncRow {
    const char* name;
    std::vector<Entry> before;   // owed by earlier requests
    std::vector<Bytes> waiting;  // came while no request was out
    std::vector<Bytes> chunks;   // came after the request
    uint8_t result;
    bool acknowledged;           // a reply was accepted
    std::vector<Entry> after;    // owed afterwards
    bool sent = true;            // the request went out
};

Bytes with_ack(Bytes frame) {
    frame.push_back(kAck);
    return frame;
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kReadRequest = {0x02, 0x24, 0x01, 0x07,
                            crc8_step(0x07, crc8_step(0x01, crc8_step(0x24, 0))), 0x03};

void run_rows(const Variant& v, const std::vector<ResyncRow>& rows) {
    for (const ResyncRow& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedLine line;
        for (const Bytes& c : r.chunks) line.chunk(c);
        for (const Bytes& c : r.waiting) line.waiting.push_back(c);
        History history;
        for (const Entry& e : r.before)
            ASSERT_TRUE(history.push(e.code, e.ack, e.reply, e.doubtful, line.clock_ms - e.age_ms));
        uint8_t reply[kBufferSize];
        uint32_t reply_len = kUntouched;
        EXPECT_EQ(run_exchange(line, v, kReadRequest.data(), kReadRequest.size(), reply, &reply_len,
                               history),
                  r.result);
        EXPECT_EQ(line.drops, r.sent ? 1 : 0);
        EXPECT_EQ(line.sent.size(), r.acknowledged ? 2u : r.sent ? 1u : 0u);
        EXPECT_EQ(reply_len != kUntouched, r.acknowledged);
        std::vector<Entry> after;
        for (std::size_t i = 0; i < history.size(); ++i)
            after.push_back({history[i].code, history[i].ack, history[i].reply, history[i].doubtful});
        EXPECT_EQ(after, r.after);
    }
}

TEST(ExchangeResync, StaleChunksAreSkipped) {
    const Bytes ours = reply_frame(6, 0x21), earlier = reply_frame(6, 0x31);
    const Bytes other = reply_frame(9, 0x41, 0x01);
    const Entry kUnacked{0x24, true, true}, kReplyOwed{0x24, false, true};
    const Entry kOtherUnacked{0x01, true, true}, kOtherReplyOwed{0x01, false, true};
    run_rows(variant::kStatus6, {
        // Nothing owed: the specified steps, stale answers skipped.
        {"frame before the acknowledgement", {}, {}, {earlier, kAckChunk, ours}, 0x21, true, {}},
        {"frame and acknowledgement in one burst", {}, {}, {with_ack(earlier), ours}, 0x21, true, {}},
        {"reply of another command", {}, {}, {kAckChunk, other, ours}, 0x21, true, {}},
        {"second acknowledgement", {}, {}, {kAckChunk, kAckChunk, ours}, 0x21, true, {}},
        {"late pair caught up", {}, {}, {kAckChunk, with_ack(earlier), ours}, 0x21, true, {}},
        {"late acknowledgement and ours in one burst", {}, {}, {{kAck, kAck}, ours}, 0x21, true, {}},
        {"late pair and ours in one burst", {}, {}, {with_ack(with_ack(earlier)), ours}, 0x21, true,
         {}},
        {"late acknowledgements in the reply's place", {}, {}, {kAckChunk, {kAck, kAck}, ours}, 0x21,
         true, {}},
        {"no acknowledgement", {}, {}, {}, 4, false, {{0x24, true, true}}},
        {"stray bytes instead of the acknowledgement", {}, {}, {{0x11, 0x22, 0x33}}, 6, false,
         {{0x24, true, true}}},
        {"acknowledgement and reply merged", {}, {}, {cat(kAckChunk, ours)}, 6, false, {}},
        // A lone byte other than 0x55 is noise: the acknowledgement may still come.
        {"wrong acknowledgement byte", {}, {}, {{0xAA}, ours}, 6, false, {{0x24, true, true}}},
        {"no reply", {}, {}, {kAckChunk}, 4, false, {{0x24, false, true}}},
        // Noise is never an answer: what it stood in place of is still owed.
        {"noise in the reply's place", {}, {}, {kAckChunk, {0x11}}, 6, false, {{0x24, false, true}}},
        {"the head of a frame in the reply's place", {}, {}, {kAckChunk, {0x02, 0x24, 0x01, 0x21}},
         6, false, {{0x24, false, true}}},
        {"damaged reply (a frame's shape, checksum wrong)", {}, {},
         {kAckChunk, {0x02, 0x24, 0x01, 0x21, 0x00, 0x03}}, 2, false, {}},
        {"only stale frames", {}, {}, {earlier, other}, 4, false, {{0x24, true, true}}},

        // An earlier request of this command went unacknowledged.
        {"unacknowledged: its pair, then ours", {kUnacked}, {}, {kAckChunk, earlier, kAckChunk, ours},
         0x21, true, {}},
        {"unacknowledged: its pair and ours in bursts", {kUnacked}, {},
         {with_ack(with_ack(earlier)), ours}, 0x21, true, {}},
        {"unacknowledged: one pair (its own or ours?)", {kUnacked}, {}, {kAckChunk, ours}, 6, false,
         {{0x24, true, true, true}}},
        {"unacknowledged: its pair, our reply missing", {kUnacked}, {},
         {kAckChunk, earlier, kAckChunk}, 6, false, {{0x24, false, true, true}}},
        {"unacknowledged: a pair came before the request", {kUnacked}, {cat(kAckChunk, earlier)},
         {kAckChunk, ours}, 0x21, true, {}},
        {"two unacknowledged: both pairs, then ours", {kUnacked, kUnacked}, {},
         {kAckChunk, earlier, kAckChunk, earlier, kAckChunk, ours}, 0x21, true, {}},
        {"two unacknowledged: two pairs", {kUnacked, kUnacked}, {},
         {kAckChunk, earlier, kAckChunk, ours}, 6, false, {{0x24, true, true, true}}},
        {"unacknowledged of another command: a reply of ours before our acknowledgement",
         {kOtherUnacked}, {}, {kAckChunk, ours, kAckChunk, other}, 6, false,
         {{0x24, false, true, true}}},
        // Our reply settles the other command's acknowledgement, not its reply.
        {"unacknowledged of another command: its acknowledgement, then our pair", {kOtherUnacked},
         {}, {kAckChunk, kAckChunk, ours}, 0x21, true, {kOtherReplyOwed}},
        {"unacknowledged of another command: its pair first", {kOtherUnacked}, {},
         {kAckChunk, other, kAckChunk, ours}, 0x21, true, {}},

        // An earlier request of this command was acknowledged, its reply late.
        {"reply owed: it, then ours", {kReplyOwed}, {}, {kAckChunk, earlier, ours}, 0x21, true, {}},
        {"reply owed: it and acknowledgements, then ours", {kReplyOwed}, {},
         {kAckChunk, earlier, kAckChunk, ours}, 0x21, true, {}},
        {"reply owed: one frame (its or ours?)", {kReplyOwed}, {}, {kAckChunk, ours}, 6, false,
         {{0x24, false, true, true}}},
        {"reply owed: it came before our acknowledgement", {kReplyOwed}, {},
         {earlier, kAckChunk, ours, reply_frame(6, 0x51)}, 0x21, true, {}},
        // Damaged: a frame's shape, the checksum wrong. It settles ours.
        {"reply owed: it, then ours damaged", {kReplyOwed}, {},
         {kAckChunk, earlier, {0x02, 0x24, 0x01, 0x21, 0x00, 0x03}}, 2, false, {}},
        // Not a frame's shape (its length byte says 5 bytes): noise, the
        // call fails as for a malformed reply, but ours still owes it.
        {"reply owed: it, then noise in our reply's place", {kReplyOwed}, {},
         {kAckChunk, earlier, {0x02, 0x24, 0x00, 0x21, 0x00, 0x03}}, 2, false, {kReplyOwed}},
        {"reply owed: it, then ours lost (taken as ours before)", {kReplyOwed}, {},
         {kAckChunk, earlier}, 6, false, {{0x24, false, true, true}}},
        {"reply owed: it came while no request was out", {kReplyOwed}, {earlier},
         {kAckChunk, ours}, 0x21, true, {}},
        {"reply of another command owed", {kOtherReplyOwed}, {}, {kAckChunk, ours, other}, 0x21,
         true, {kOtherReplyOwed}},
        // A reply of ours by command and order, but our acknowledgement
        // never came after the request: held, and not ours when nothing
        // follows.
        {"held: our reply without any acknowledgement", {kOtherReplyOwed}, {}, {ours}, 6, false,
         {kOtherReplyOwed, {0x24, true, true, true}}},
        {"held: an acknowledgement after it", {kOtherReplyOwed}, {}, {ours, kAckChunk}, 6, false,
         {kOtherReplyOwed, {0x24, false, true, true}}},
        // The acknowledgement that came went to an older request that may
        // have been lost; nothing contradicts the reply: ours.
        {"held: after an acknowledgement an older request owed", {{0x00, true, false}}, {},
         {kAckChunk, ours}, 0x21, true, {}},
        {"held: after an acknowledgement an older request owed, its reply follows",
         {kOtherUnacked}, {}, {kAckChunk, ours, other}, 6, false, {{0x24, true, true, true}}},
        // A stray frame of one command never moves the answers of another.
        {"a reply settles only its own command's replies", {kOtherReplyOwed, kReplyOwed}, {},
         {kAckChunk, earlier, ours}, 0x21, true, {kOtherReplyOwed}},

        // Doubtful entries hold a request of their command back.
        {"doubtful: nothing came, the request waits unsent", {{0x24, true, true, true}}, {}, {}, 6,
         false, {{0x24, true, true, true}}, false},
        {"doubtful: its pair came, the request goes", {{0x24, true, true, true}},
         {kAckChunk, earlier}, {kAckChunk, ours}, 0x21, true, {}},
        {"doubtful of another command: the request goes", {{0x01, true, true, true}}, {},
         {kAckChunk, kAckChunk, ours}, 0x21, true, {{0x01, false, true, true}}},
        {"doubtful of another command: one acknowledgement, nothing after our reply",
         {{0x01, true, true, true}}, {}, {kAckChunk, ours}, 0x21, true, {{0x01, false, true, true}}},
        {"full queue: the request waits unsent", std::vector<Entry>(History::kCapacity, kOtherReplyOwed),
         {}, {}, 6, false, std::vector<Entry>(History::kCapacity, kOtherReplyOwed), false},

        // The bound: an entry older than it is gone, whatever came.
        {"owed longer than the bound", {{0x24, true, true, true, kOwedBoundMs + 1}}, {},
         {kAckChunk, ours}, 0x21, true, {}},
        {"owed just within the bound", {{0x24, true, true, false, kOwedBoundMs - 1}}, {},
         {kAckChunk, ours}, 6, false, {{0x24, true, true, true}}},
    });
}

// Without a reply, only acknowledgements tell: ours is the one after every
// acknowledgement owed.
TEST(ExchangeResync, AcknowledgementOnlyCommands) {
    const Bytes earlier = reply_frame(6, 0x31);
    const Entry kUnacked{0x24, true, true};
    run_rows(variant::kReset, {
        {"unacknowledged: its pair, then ours", {kUnacked}, {}, {kAckChunk, earlier, kAckChunk}, 0,
         false, {}},
        {"unacknowledged: one acknowledgement", {kUnacked}, {}, {kAckChunk}, 6, false,
         {{0x24, false, true}, {0x24, true, false, true}}},
        {"reply owed only: the acknowledgement is ours", {{0x24, false, true}}, {}, {kAckChunk}, 0,
         false, {{0x24, false, true}}},
        {"doubtful acknowledgement owed: waits unsent", {{0x00, true, false, true}}, {}, {}, 6, false,
         {{0x00, true, false, true}}, false},
    });
}

// A line that keeps sending stray answers between requests does not hold a
// request back for longer than a doubtful entry would (1000 ms).
TEST(ExchangeResync, StrayAnswersBeforeTheRequestDoNotHoldItBack) {
    ScriptedLine line;
    line.ms_per_take = 30;
    for (int i = 0; i < 200; ++i) line.waiting.push_back(kAckChunk);
    line.chunk(kAckChunk);
    line.chunk(reply_frame(6, 0x21));
    History history;
    ASSERT_TRUE(history.push(0x01, false, true, false, line.clock_ms));
    uint8_t reply[kBufferSize];
    uint32_t reply_len = kUntouched;
    EXPECT_EQ(run_exchange(line, variant::kStatus6, kReadRequest.data(), kReadRequest.size(), reply,
                           &reply_len, history),
              0x21);
    EXPECT_LE(line.takes, 1000 / 30 + 1);
    EXPECT_EQ(line.sent.size(), 2u);
}

TEST(ExchangeResync, LostLineIsReportedBeforeSending) {
    const Bytes request = {0x02, 0x01, 0x00, 0xC4, 0x03};
    struct Case {
        const Variant* v;
        uint8_t drop_status;
        uint8_t result;
    };
    const Case cases[] = {
        {&variant::kReset, 2, 2},   {&variant::kStatus6, 2, 2}, {&variant::kVersion, 2, 6},
        {&variant::kAckOnly, 2, 6}, {&variant::kVersion, 1, 1}, {&variant::kReset, 1, 1},
    };
    for (const Case& c : cases) {
        ScriptedLine line;
        line.drop_status = c.drop_status;
        line.chunk(kAckChunk);
        History history;
        uint8_t reply[kBufferSize];
        uint32_t reply_len = kUntouched;
        EXPECT_EQ(run_exchange(line, *c.v, request.data(), request.size(), reply, &reply_len,
                               history),
                  c.result);
        EXPECT_TRUE(line.sent.empty());
        EXPECT_EQ(line.receives, 0);
    }
}

// A line in virtual time: the reader's answers to each request come at
// set times after it was sent, noise at set moments; each is one chunk,
// there when its time has come. receive() and take_waiting() let the time
// pass that they wait. Calls follow each other at once.
class TimedLine final : public Transport {
public:
    struct Arrival {
        uint64_t at_ms;
        Bytes bytes;
    };

    uint8_t drop_stale() override {
        while (!line_.empty() && line_.front().at_ms <= now_) line_.erase(line_.begin());
        return 0;
    }
    uint32_t send(const uint8_t* data, uint32_t len) override {
        if (len > 1 && data[0] == kStart) {
            if (requests_ < answers.size())
                for (const Arrival& a : answers[requests_]) arrive(now_ + a.at_ms, a.bytes);
            ++requests_;
        }
        return len;
    }
    uint8_t receive(uint8_t* buf, uint32_t* len, bool fresh) override {
        if (fresh) deadline_ = now_ + 1000;
        return take(buf, len, deadline_);
    }
    uint8_t take_waiting(uint8_t* buf, uint32_t* len, uint32_t wait_ms) override {
        return take(buf, len, now_ + wait_ms);
    }
    uint64_t now_ms() override { return now_; }

    void arrive(uint64_t at_ms, const Bytes& bytes) {
        auto it = line_.begin();
        while (it != line_.end() && it->at_ms <= at_ms) ++it;
        line_.insert(it, {at_ms, bytes});
    }
    void idle_until(uint64_t t) { now_ = std::max(now_, t); }
    uint64_t now() const { return now_; }

    // answers[k]: the k-th request's answers, at times after its sending.
    std::vector<std::vector<Arrival>> answers;

private:
    uint8_t take(uint8_t* buf, uint32_t* len, uint64_t until) {
        *len = 0;
        if (line_.empty() || line_.front().at_ms > until) {
            now_ = std::max(now_, until);
            return 4;
        }
        const Arrival a = line_.front();
        line_.erase(line_.begin());
        now_ = std::max(now_, a.at_ms);
        std::memcpy(buf, a.bytes.data(), a.bytes.size());
        *len = static_cast<uint32_t>(a.bytes.size());
        return 0;
    }

    std::vector<Arrival> line_;
    std::size_t requests_ = 0;
    uint64_t now_ = 0;
    uint64_t deadline_ = 0;
};

// A reply of `code` with status 0 and data telling whose it is.
// (Sized once: growing it by insert() makes GCC 12 warn falsely.)
Bytes tagged_reply(uint8_t code, const std::vector<uint8_t>& data) {
    Bytes f(data.size() + 1 + kFrameOverhead);
    f[0] = kStart;
    f[1] = code;
    f[2] = static_cast<uint8_t>(data.size() + 1);
    f[3] = 0x00;
    std::copy(data.begin(), data.end(), f.begin() + 4);
    f[f.size() - 2] = crc8(f.data() + 1, f.size() - 3);
    f[f.size() - 1] = kEnd;
    return f;
}

struct Outcome {
    uint8_t result;
    Bytes reply;  // the accepted reply, or empty
};

Outcome call(TimedLine& line, History& history, const Variant& v, const Bytes& request) {
    uint8_t reply[kBufferSize];
    uint32_t reply_len = 0;
    const uint8_t r =
        run_exchange(line, v, request.data(), request.size(), reply, &reply_len, history);
    return {r, Bytes(reply, reply + reply_len)};
}

const Bytes kVersionRequest = {0x02, 0x01, 0x00, 0xC4, 0x03};
const Bytes kCardTypeRequest = {0x02, 0x08, 0x01, 0x00,
                                crc8_step(0x00, crc8_step(0x01, crc8_step(0x08, 0))), 0x03};

// Exchanges in a row on one line in virtual time: each row is a reader's
// answers to its requests (at times after each was sent), noise at set
// moments, and what each call may give. A call that gives 0 must carry the
// reply named for it; `not_reply` is another request's reply it must never
// carry.
struct TimedCall {
    const Variant* variant;
    const Bytes* request;
    std::vector<TimedLine::Arrival> answers;  // after this request was sent
    std::vector<uint8_t> results;             // what it may give
    Bytes own;                                // its own reply (for a 0)
    Bytes not_reply;                          // never this one
    uint64_t idle_until = 0;                  // the application waits first
};
struct TimedRow {
    std::string name;
    std::vector<TimedLine::Arrival> noise;  // at absolute times
    std::vector<TimedCall> calls;
};

void run_timed(const TimedRow& row) {
    SCOPED_TRACE(row.name);
    TimedLine line;
    for (const TimedCall& c : row.calls) line.answers.push_back(c.answers);
    for (const TimedLine::Arrival& a : row.noise) line.arrive(a.at_ms, a.bytes);
    History history;
    for (std::size_t i = 0; i < row.calls.size(); ++i) {
        const TimedCall& c = row.calls[i];
        SCOPED_TRACE("call " + std::to_string(i + 1) + " at " + std::to_string(line.now()) + " ms");
        line.idle_until(c.idle_until);
        const Outcome o = call(line, history, *c.variant, *c.request);
        EXPECT_NE(std::find(c.results.begin(), c.results.end(), o.result), c.results.end())
            << "result " << int(o.result);
        if (!c.not_reply.empty()) {
            EXPECT_NE(o.reply, c.not_reply) << "another request's reply";
        }
        if (o.result == 0 && c.variant->has_reply()) {
            EXPECT_EQ(o.reply, c.own);
        }
    }
}

// 1. One stray byte after a readcard's acknowledgement, its real reply
// 1.1 to 3.5 s late, from a reader that answers in order. The noise
// settles nothing, so the late reply goes to its own request and no later
// readcard gets another one's data (before: the third got the second's).
TimedRow noise_then_late_reply(uint64_t noise_ms, uint64_t late_ms) {
    const Bytes b4 = tagged_reply(0x24, {4, 4}), b5 = tagged_reply(0x24, {5, 5}),
                b6 = tagged_reply(0x24, {6, 6});
    // Sent at 0, at noise + 10 (the first call fails on the noise) and
    // when the second one gives up; each answered after the one before.
    const uint64_t second = 10 + noise_ms, third = second + 1000, first_done = 10 + late_ms;
    std::vector<TimedLine::Arrival> third_answers = {{60, kAckChunk}, {90, b6}};
    if (first_done + 50 > third)
        third_answers = {{first_done + 50 - third, kAckChunk}, {first_done + 80 - third, b6}};
    return {"noise " + std::to_string(noise_ms) + " ms after the acknowledgement, reply " +
                std::to_string(late_ms) + " ms late",
            {{10 + noise_ms, {0x11}}},
            {{&variant::kReadCard, &kReadRequest, {{10, kAckChunk}, {first_done, b4}}, {6}, {}, {}},
             {&variant::kReadCard, &kReadRequest,
              {{first_done + 10 - second, kAckChunk}, {first_done + 40 - second, b5}}, {0, 4}, b5, b4},
             {&variant::kReadCard, &kReadRequest, third_answers, {0, 4, 6}, b6, b5}}};
}

std::vector<TimedRow> timed_rows() {
    std::vector<TimedRow> rows;
    for (uint64_t noise_ms : {50u, 500u, 950u})
        for (uint64_t late_ms : {1100u, 2000u, 3500u}) rows.push_back(noise_then_late_reply(noise_ms, late_ms));

    // 2. A getdvver reply in two parts 25 ms apart: the call gives 6, and
    // the tail (one byte) comes 4 ms into the next call, a getcardtype,
    // whose own acknowledgement comes 918 ms late, its reply 30 ms after
    // that. The tail completes the kept head into the getdvver's reply; the
    // getcardtype after it, which the reader never answers, is not given
    // that getcardtype's reply (before: 0, with its card type).
    const Bytes version = tagged_reply(0x01, {7, 8, 9});
    const Bytes head(version.begin(), version.end() - 1), tail(version.end() - 1, version.end());
    const Bytes type_x = tagged_reply(0x08, {0x08, 1, 2, 3, 4, 5, 6, 7, 8});
    rows.push_back({"split getdvver reply, then a getcardtype acknowledged 918 ms late",
                    {},
                    {{&variant::kVersion, &kVersionRequest, {{10, kAckChunk}, {60, head}, {84, tail}},
                      {6}, {}, {}},
                     {&variant::kCardType, &kCardTypeRequest, {{918, kAckChunk}, {948, type_x}},
                      {0, 6}, type_x, {}},
                     {&variant::kCardType, &kCardTypeRequest, {}, {4, 6}, {}, type_x},
                     {&variant::kVersion, &kVersionRequest, {{10, kAckChunk}, {40, version}}, {0},
                      version, {}, 6000}}});
    // The same without the head kept (it came before the getdvver's own
    // acknowledgement wait ended, as a stale chunk): the lone tail byte in
    // the getcardtype's acknowledgement place is noise, so that request
    // still owes both its answers, and they are not the next one's.
    rows.push_back({"a lone tail byte in the acknowledgement's place, answers 918 ms late",
                    {{4, tail}},
                    {{&variant::kCardType, &kCardTypeRequest, {{918, kAckChunk}, {948, type_x}},
                      {6}, {}, {}},
                     {&variant::kCardType, &kCardTypeRequest, {}, {4, 6}, {}, type_x}}});

    // 3. A readcard answered 4.05 s late, past the bound; a getdvver
    // answered 3.1 s late, within it; a second readcard never answered.
    // The late readcard reply goes to the second readcard's entry (the
    // window: a later request of the same command), and it does not move
    // the getdvver's answers: the next getdvver does not take the first
    // one's (before: it did).
    const Bytes v1 = tagged_reply(0x01, {1, 1, 1}), v2 = tagged_reply(0x01, {2, 2, 2});
    rows.push_back(
        {"a readcard answer past the bound, a getdvver answer within it",
         {},
         {{&variant::kReadCard, &kReadRequest, {{4050, kAckChunk}, {4080, tagged_reply(0x24, {4, 4})}},
           {4}, {}, {}},
          {&variant::kVersion, &kVersionRequest, {{3100, kAckChunk}, {3130, v1}}, {6}, {}, {}},
          {&variant::kReadCard, &kReadRequest, {}, {4}, {}, {}},
          {&variant::kVersion, &kVersionRequest, {{120, kAckChunk}, {150, v2}}, {0, 6}, v2, v1,
           4040}}});
    return rows;
}

TEST(ExchangeTimed, Rows) {
    for (const TimedRow& row : timed_rows()) run_timed(row);
}

// Random chunks, biased toward acknowledgements and nearly valid frames so
// that every step is reached. Under the sanitizers this also shows that no
// chunk length makes the exchange read or write outside its buffer.
TEST(ExchangeFuzz, RandomChunksKeepTheContract) {
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const Bytes request = {0x02, 0x01, 0x00, 0xC4, 0x03};

    auto random_chunk = [&](bool first) -> ScriptedLine::Chunk {
        if (pick(10) == 0) return {static_cast<uint8_t>(std::vector<int>{1, 2, 4}[pick(3)]), {}};
        if (first && pick(2) == 0) return {0, kAckChunk};
        const auto len = static_cast<std::size_t>(pick(kBufferSize + 1));
        Bytes b(len);
        if (len >= 6 && pick(3) != 0) {
            // Mostly of the request's command; sometimes of another one.
            b = reply_frame(len, pick(2) == 0 ? 0 : static_cast<uint8_t>(rng()),
                            pick(4) == 0 ? 0x24 : 0x01);
            if (pick(2) == 0) b[pick(static_cast<int>(len))] ^= static_cast<uint8_t>(1 + pick(255));
        } else {
            for (auto& x : b) x = static_cast<uint8_t>(rng());
        }
        return {0, b};
    };

    for (int iter = 0; iter < 20000; ++iter) {
        const Kind& k = kKinds[pick(static_cast<int>(std::size(kKinds)))];
        ScriptedLine line;
        line.script.push_back(random_chunk(true));
        line.script.push_back(random_chunk(false));
        if (pick(20) == 0) line.send_results = {static_cast<uint32_t>(pick(6))};

        // Exactly the buffer's room on the heap, so the sanitizer sees any
        // access past it.
        std::vector<uint8_t> reply(kBufferSize, 0xEE);
        uint32_t reply_len = kUntouched;
        History history;
        const uint8_t result = run_exchange(line, *k.variant, request.data(), request.size(),
                                            reply.data(), &reply_len, history);

        SCOPED_TRACE(std::string(k.name) + " iteration " + std::to_string(iter));
        ASSERT_GE(line.sent.size(), 1u);
        ASSERT_LE(line.sent.size(), 2u);
        ASSERT_EQ(line.sent[0], request);
        // Chunks that are skipped make the exchange read on, until the script
        // runs out (one more receive, which reports the time-out).
        ASSERT_LE(line.receives, 3);
        if (line.sent.size() == 2) {
            // Acknowledged: so the reply was accepted, and it is left in place.
            ASSERT_TRUE(k.has_reply());
            ASSERT_EQ(line.sent[1], kAckChunk);
            ASSERT_NE(reply_len, kUntouched);
            ASSERT_TRUE(k.accepts(reply_len));
            ASSERT_TRUE(frame_well_formed(reply.data(), reply_len));
            if (k.status_must_be_zero) {
                ASSERT_EQ(reply[kStatusOffset], 0);
                ASSERT_EQ(result, 0);
            } else {
                ASSERT_EQ(result, reply[kStatusOffset]);
            }
        } else {
            ASSERT_EQ(reply_len, kUntouched);
            // Codes a kind can give without an accepted reply.
            std::vector<int> allowed = {0, 1, 3, 6, 255};
            if (k.passes_failure) allowed.insert(allowed.end(), {2, 4});
            if (k.malformed != 0) allowed.push_back(k.malformed);
            ASSERT_NE(std::find(allowed.begin(), allowed.end(), result), allowed.end())
                << "result " << int(result);
            // 0 without an acknowledgement only for kinds without a reply.
            if (result == 0) {
                ASSERT_FALSE(k.has_reply());
            }
        }
    }
}

}  // namespace
}  // namespace pkm::protocol
