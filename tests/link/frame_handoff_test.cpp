// Frame hand-off on an in-memory line: bytes arrive at given moments, a model
// of the receiver cuts them into chunks with ChunkSplitter (with and without
// frame hand-off), and the exchange runs on those chunks. Each case states
// the chunks handed over, when, and the result code. No sleeping: the
// moments are timestamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "Frames.h"
#include "link/ChunkSplitter.h"
#include "protocol/crc.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/requests.h"
#include "protocol/result.h"

namespace pkm::link {
namespace {

using Bytes = std::vector<uint8_t>;
using T = ChunkSplitter::Clock::time_point;
namespace proto = pkm::protocol;

const T t0 = ChunkSplitter::Clock::now();
T at_us(long us) { return t0 + std::chrono::microseconds(us); }
long us_of(T t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(t - t0).count());
}

constexpr long kByteUs = 521;   // 10 bits at 19200 baud
constexpr long kGapUs = 30000;  // the reply follows the acknowledgement after this

struct Arrival {
    long at_us;
    Bytes bytes;
};
struct Handed {
    Bytes bytes;
    long at_us;  // when the receiver hands it over
    bool operator==(const Handed& o) const { return bytes == o.bytes && at_us == o.at_us; }
};
void PrintTo(const Handed& h, std::ostream* os) {
    *os << h.bytes.size() << " bytes at " << h.at_us << " us:";
    for (uint8_t b : h.bytes) *os << " " << std::hex << int(b) << std::dec;
}

// The receiver loop, run on arrival times: it sleeps until the chunk could
// end, reads everything that has arrived when it wakes (or when bytes
// arrive), and closes the chunk on 20 ms of silence or the cap; on a whole
// answer followed by the short quiet only when nothing has arrived since.
std::vector<Handed> receive(const std::vector<Arrival>& line, bool handoff) {
    ChunkSplitter s(handoff);
    uint8_t buf[ChunkSplitter::kCap];
    std::vector<Handed> out;
    std::size_t next = 0, used = 0;  // arrival, and bytes of it already read
    T now = at_us(0);
    auto publish = [&] {
        out.push_back({Bytes(buf, buf + s.published_size()), us_of(now)});
        s.reset();
    };
    for (;;) {
        if (s.size() == 0) {
            if (next == line.size()) break;
            now = std::max(now, at_us(line[next].at_us));
        } else if (s.complete(now)) {
            publish();  // closed before reading what waits
            continue;
        } else {
            const T wake = now + s.time_left(now);
            if (next == line.size() || at_us(line[next].at_us) > wake) {
                now = wake;  // the wait timed out: nothing waits
                if (s.complete(now) || s.quiet_ended(now)) publish();
                continue;
            }
            now = std::max(now, at_us(line[next].at_us));
        }
        // One read: whatever has arrived by now, up to the room left.
        std::size_t n = 0;
        while (next < line.size() && at_us(line[next].at_us) <= now && n < s.room()) {
            const Bytes& b = line[next].bytes;
            const std::size_t take = std::min(b.size() - used, s.room() - n);
            std::memcpy(buf + s.size() + n, b.data() + used, take);
            n += take;
            used += take;
            if (used == b.size()) {
                ++next;
                used = 0;
            }
        }
        s.feed(n, now, buf);
        if (s.complete(now)) publish();
    }
    return out;
}

// The exchange's line: hands over the chunks in order; 4 once they run out.
class ChunkLine final : public proto::Transport {
public:
    explicit ChunkLine(const std::vector<Handed>& chunks) {
        for (const Handed& h : chunks) left.push_back(h.bytes);
    }
    uint8_t drop_stale() override { return 0; }
    uint32_t send(const uint8_t* data, uint32_t len) override {
        sent.emplace_back(data, data + len);
        return len;
    }
    uint8_t receive(uint8_t* buf, uint32_t* len, bool) override {
        *len = 0;
        if (left.empty()) return proto::kNoAnswer;
        const Bytes c = left.front();
        left.pop_front();
        std::memcpy(buf, c.data(), c.size());
        *len = static_cast<uint32_t>(c.size());
        return 0;
    }
    std::deque<Bytes> left;
    std::vector<Bytes> sent;
};

struct Outcome {
    uint8_t result;
    std::size_t left_over;  // chunks the exchange did not take
};

Outcome exchange(const proto::Variant& v, const Bytes& request, const std::vector<Handed>& chunks) {
    ChunkLine line(chunks);
    uint8_t reply[proto::kBufferSize];
    uint32_t reply_len = 0;
    proto::History history;
    const uint8_t r =
        proto::run_exchange(line, v, request.data(), request.size(), reply, &reply_len, history);
    return {r, line.left.size()};
}

using test::frame_of;
using test::reply_of;
Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}
// `bytes` one by one from `start`, a byte time apart.
std::vector<Arrival> paced(long start, const Bytes& bytes) {
    std::vector<Arrival> out;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out.push_back({start + static_cast<long>(i) * kByteUs, {bytes[i]}});
    return out;
}
std::vector<Arrival> join(std::vector<Arrival> a, const std::vector<Arrival>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kAck = {proto::kAck};
const Bytes kVersionReply = reply_of(proto::kCmdVersion, 0, {1, 2, 3});  // 9 bytes
const Bytes kVersionRequest = [] {
    uint8_t f[proto::kBufferSize];
    return Bytes(f, f + proto::request::version(f));
}();
const Bytes kReadRequest = [] {
    uint8_t f[proto::kBufferSize];
    const uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return Bytes(f, f + proto::request::read_card(4, 0, 0, 0, key, 3, f));
}();

constexpr long kQuietUs = 2000;
constexpr long kSilenceUs = 20000;

// Every reply kind the reader sends, whole, a gap after the acknowledgement:
// each is handed over a short quiet after its last byte instead of 20 ms,
// the acknowledgement too, and the result does not change.
TEST(FrameHandOffLine, EveryReplyKindWholeComesAfterTheQuiet) {
    struct Kind {
        const char* name;
        const proto::Variant* v;
        uint8_t code;
        Bytes reply;
        uint8_t result;
    };
    const Kind kinds[] = {
        {"version", &proto::variant::kVersion, 0x01, reply_of(0x01, 0, {1, 2, 3}), 0},
        {"version, status only", &proto::variant::kVersion, 0x01, reply_of(0x01, 0), 0},
        {"version, refused", &proto::variant::kVersion, 0x01, reply_of(0x01, 0x15), 255},
        {"state", &proto::variant::kState, 0x02, reply_of(0x02, 0, {7}), 0},
        {"log on", &proto::variant::kPassword, 0x05, reply_of(0x05, 0), 0},
        {"change key, status 0x11", &proto::variant::kStatus6, 0x22, reply_of(0x22, 0x11), 0x11},
        {"card type", &proto::variant::kCardType, 0x08, reply_of(0x08, 0, Bytes(9, 0x08)), 0},
        {"card type, no card", &proto::variant::kCardType, 0x08, reply_of(0x08, 0x10), 0x10},
        {"read 3 blocks", &proto::variant::kReadCard, 0x24, reply_of(0x24, 0, Bytes(48, 0x5A)), 0},
        {"read 1 byte", &proto::variant::kReadCard, 0x24, reply_of(0x24, 0, {0x03}), 0},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const Bytes request = frame_of({k.code, 0});
        const std::vector<Arrival> line = {{0, kAck}, {kGapUs, k.reply}};
        const std::vector<Handed> fast = receive(line, true);
        const std::vector<Handed> slow = receive(line, false);
        EXPECT_EQ(fast, (std::vector<Handed>{{kAck, kQuietUs}, {k.reply, kGapUs + kQuietUs}}));
        EXPECT_EQ(slow, (std::vector<Handed>{{kAck, kSilenceUs}, {k.reply, kGapUs + kSilenceUs}}));
        const Outcome f = exchange(*k.v, request, fast), s = exchange(*k.v, request, slow);
        EXPECT_EQ(f.result, k.result);
        EXPECT_EQ(s.result, k.result);
        EXPECT_EQ(f.left_over, 0u);
    }
}

struct LineCase {
    const char* name;
    const proto::Variant* v;
    const Bytes* request;
    std::vector<Arrival> line;
    std::vector<Handed> fast;  // chunks with frame hand-off
    std::vector<Handed> slow;  // with 20 ms silence chunking only
    uint8_t fast_result;
    uint8_t slow_result;
    std::size_t fast_left_over;  // chunks not taken by the exchange
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class FrameHandOffCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(FrameHandOffCases, ChunksAndResult) {
    const LineCase& c = GetParam();
    const std::vector<Handed> fast = receive(c.line, true);
    const std::vector<Handed> slow = receive(c.line, false);
    EXPECT_EQ(fast, c.fast);
    EXPECT_EQ(slow, c.slow);
    const Outcome f = exchange(*c.v, *c.request, fast);
    const Outcome s = exchange(*c.v, *c.request, slow);
    EXPECT_EQ(f.result, c.fast_result);
    EXPECT_EQ(s.result, c.slow_result);
    EXPECT_EQ(f.left_over, c.fast_left_over);
}

const long kPacedEnd = kGapUs + 8 * kByteUs;  // last byte of the paced version reply
const Bytes kFirst4(kVersionReply.begin(), kVersionReply.begin() + 4);
const Bytes kLast5(kVersionReply.begin() + 4, kVersionReply.end());
// Well formed by the chunk's length, but the length byte says 0.
const Bytes kLyingRead = frame_of({0x24, 0x00, 0x00, 0x07, 0x08, 0x09});
// A status-only version reply whose length byte says 0 and whose first five
// bytes happen to make a whole frame: 02 01 00 C4 03, then 3 more bytes.
const Bytes kLyingPrefix = cat(kVersionRequest, {0x00, 0x11, 0x03});
const Bytes kTrail = {0xAA, 0xBB};

INSTANTIATE_TEST_SUITE_P(
    Link, FrameHandOffCases,
    ::testing::Values(
        LineCase{"BytewisePacedAt19200",
                 &proto::variant::kVersion,
                 &kVersionRequest,
                 join({{0, kAck}}, paced(kGapUs, kVersionReply)),
                 {{kAck, kQuietUs}, {kVersionReply, kPacedEnd + kQuietUs}},
                 {{kAck, kSilenceUs}, {kVersionReply, kPacedEnd + kSilenceUs}},
                 0,
                 0,
                 0},
        // A reply split in two bursts: the first part is no whole frame, so
        // the quiet after it does not end the chunk.
        LineCase{"SplitBursts1msApart",
                 &proto::variant::kVersion,
                 &kVersionRequest,
                 {{0, kAck}, {kGapUs, kFirst4}, {kGapUs + 1000, kLast5}},
                 {{kAck, kQuietUs}, {kVersionReply, kGapUs + 1000 + kQuietUs}},
                 {{kAck, kSilenceUs}, {kVersionReply, kGapUs + 1000 + kSilenceUs}},
                 0,
                 0,
                 0},
        LineCase{"SplitBursts8msApart",
                 &proto::variant::kVersion,
                 &kVersionRequest,
                 {{0, kAck}, {kGapUs, kFirst4}, {kGapUs + 8000, kLast5}},
                 {{kAck, kQuietUs}, {kVersionReply, kGapUs + 8000 + kQuietUs}},
                 {{kAck, kSilenceUs}, {kVersionReply, kGapUs + 8000 + kSilenceUs}},
                 0,
                 0,
                 0},
        // The length byte disagrees with what arrived: 20 ms of silence, as
        // before; read card judges by the chunk's length and accepts it.
        LineCase{"LengthByteLies",
                 &proto::variant::kReadCard,
                 &kReadRequest,
                 {{0, kAck}, {kGapUs, kLyingRead}},
                 {{kAck, kQuietUs}, {kLyingRead, kGapUs + kSilenceUs}},
                 {{kAck, kSilenceUs}, {kLyingRead, kGapUs + kSilenceUs}},
                 0,
                 0,
                 0},
        // Its first five bytes are a whole frame by their length byte, but
        // the sixth follows a byte time later: the quiet never comes.
        LineCase{"LengthByteLiesWithAWholePrefixPaced",
                 &proto::variant::kVersion,
                 &kVersionRequest,
                 join({{0, kAck}}, paced(kGapUs, kLyingPrefix)),
                 {{kAck, kQuietUs}, {kLyingPrefix, kPacedEnd - kByteUs + kSilenceUs}},
                 {{kAck, kSilenceUs}, {kLyingPrefix, kPacedEnd - kByteUs + kSilenceUs}},
                 6,
                 6,
                 0},
        // Trailing bytes 5 ms after a whole reply: the reply is taken, the
        // trailing bytes are a chunk of their own, left for the next request
        // to drop. Silence chunking merged them and failed.
        LineCase{"TrailingBytesAfterAValidFrame",
                 &proto::variant::kVersion,
                 &kVersionRequest,
                 {{0, kAck}, {kGapUs, kVersionReply}, {kGapUs + 5000, kTrail}},
                 {{kAck, kQuietUs},
                  {kVersionReply, kGapUs + kQuietUs},
                  {kTrail, kGapUs + 5000 + kSilenceUs}},
                 {{kAck, kSilenceUs}, {cat(kVersionReply, kTrail), kGapUs + 5000 + kSilenceUs}},
                 0,
                 6,
                 1},
        // Trailing bytes inside the same burst: never split off.
        LineCase{
            "TrailingBytesInTheSameBurst",
            &proto::variant::kVersion,
            &kVersionRequest,
            join({{0, kAck}}, paced(kGapUs, cat(kVersionReply, kTrail))),
            {{kAck, kQuietUs}, {cat(kVersionReply, kTrail), kPacedEnd + 2 * kByteUs + kSilenceUs}},
            {{kAck, kSilenceUs},
             {cat(kVersionReply, kTrail), kPacedEnd + 2 * kByteUs + kSilenceUs}},
            6,
            6,
            0},
        // An acknowledgement, 5 ms later a second byte: two chunks now (a
        // one-byte reply, 6), one chunk of 2 before (a wrong-length
        // acknowledgement, 6).
        LineCase{"AckThenASecondByte5msLater",
                 &proto::variant::kVersion,
                 &kVersionRequest,
                 {{0, kAck}, {5000, {0x00}}},
                 {{kAck, kQuietUs}, {{0x00}, 5000 + kSilenceUs}},
                 {{Bytes{0x55, 0x00}, 5000 + kSilenceUs}},
                 6,
                 6,
                 0},
        // A reply 5 ms after the acknowledgement, sooner than the reader
        // may: now taken, where it merged with the acknowledgement and failed.
        LineCase{"ReplySoonerThan20ms",
                 &proto::variant::kVersion,
                 &kVersionRequest,
                 {{0, kAck}, {5000, kVersionReply}},
                 {{kAck, kQuietUs}, {kVersionReply, 5000 + kQuietUs}},
                 {{cat(kAck, kVersionReply), 5000 + kSilenceUs}},
                 0,
                 6,
                 0},
        // Acknowledgement and reply in one burst, paced: the reply's first
        // byte comes a byte time after the acknowledgement, before the quiet
        // ends. Still one chunk, still 6.
        LineCase{"MergedAckAndReplyPaced",
                 &proto::variant::kVersion,
                 &kVersionRequest,
                 paced(0, cat(kAck, kVersionReply)),
                 {{cat(kAck, kVersionReply), 9 * kByteUs + kSilenceUs}},
                 {{cat(kAck, kVersionReply), 9 * kByteUs + kSilenceUs}},
                 6,
                 6,
                 0},
        LineCase{"MergedAckAndReplyAtOnce",
                 &proto::variant::kVersion,
                 &kVersionRequest,
                 {{0, cat(kAck, kVersionReply)}},
                 {{cat(kAck, kVersionReply), kSilenceUs}},
                 {{cat(kAck, kVersionReply), kSilenceUs}},
                 6,
                 6,
                 0},
        // A wrong acknowledgement byte is no whole answer: 20 ms.
        LineCase{"WrongAckByteWaitsForSilence",
                 &proto::variant::kVersion,
                 &kVersionRequest,
                 {{0, {0xAA}}, {kGapUs, kVersionReply}},
                 {{{0xAA}, kSilenceUs}, {kVersionReply, kGapUs + kQuietUs}},
                 {{{0xAA}, kSilenceUs}, {kVersionReply, kGapUs + kSilenceUs}},
                 6,
                 6,
                 1}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pkm::link
