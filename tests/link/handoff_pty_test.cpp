// Frame hand-off over a pseudo-terminal: the chunks a link hands over with
// hand-off on (the library's own link) and off (an application's link), for
// the same timed bytes from the peer. Pauses that must not end a chunk are
// at most 8 ms (the silence is 20 ms), pauses that end every chunk 40 ms.
// Pauses that must end a whole answer but not a chunk with silence only
// (the 2 to 20 ms window) are 15 ms, and those cases are checked with
// hand-off only: a receiver running late on a loaded machine may still be
// gathering when the next bytes come, and both sides of the window cannot
// keep a wide margin at once. The in-memory line (frame_handoff_test.cpp)
// checks both sides of them exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "Bursts.h"
#include "Frames.h"
#include "link/LinkAccess.h"
#include "LinkFixture.h"
#include "Process.h"
#include "Timing.h"

namespace pkm::test {
namespace {

struct HandOffCase {
    const char* name;
    std::vector<Burst> steps;
    std::vector<Bytes> fast;  // chunks with hand-off
    std::vector<Bytes> slow;  // chunks without; empty: not checked
};
void PrintTo(const HandOffCase& c, std::ostream* os) { *os << c.name; }

Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}
Bytes part(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

const Bytes kAck = {0x55};
const Bytes kVersion = frame_of({0x01, 0x04, 0x00, 0x01, 0x02, 0x03});
const Bytes kStatus = frame_of({0x22, 0x01, 0x11});
const Bytes kCardType =
    frame_of({0x08, 0x0A, 0x00, 0x08, 0xDE, 0xAD, 0xBE, 0xEF, 0x22, 0x08, 0x04, 0x00});
const Bytes kRead48 = [] {
    Bytes body = {0x24, 49, 0x00};
    for (int i = 0; i < 48; ++i) body.push_back(static_cast<uint8_t>(i));
    return frame_of(body);
}();
const Bytes kLying = frame_of({0x24, 0x00, 0x00, 0x07, 0x08, 0x09});  // length byte says 0
const Bytes kTrail = {0xAA, 0xBB};

double play(sim::PseudoTerminal* pty, const std::vector<Burst>& steps) {
    return play_bursts(
        steps, [pty](const uint8_t* data, std::size_t len) { return pty->write_all(data, len); });
}

// What lateness a case tolerates, from its pauses: with hand-off a pause of
// 15 ms or more must end a chunk (the whole answer before it closes after
// 2 ms of quiet; without, the 20 ms silence closes it), shorter ones must
// not. Bytes paced at the line's rate are short pauses too.
Tolerance tolerance_of(const HandOffCase& c) {
    std::vector<int> pauses;
    for (std::size_t i = 0; i + 1 < c.steps.size(); ++i) pauses.push_back(c.steps[i].pause_ms);
    for (const Burst& b : c.steps)
        if (b.paced) pauses.push_back(1);
    return tolerance_for(pauses, 15);
}

// One attempt at a case on an open link: the chunks it got, compared.
std::string attempt_case(CPkMifare232& link, sim::PseudoTerminal* pty, const HandOffCase& c,
                         bool handoff, double* own_late_ms) {
    double peer_late = 0;
    std::thread peer([&] { peer_late = play(pty, c.steps); });
    const std::vector<Bytes>& want = handoff ? c.fast : c.slow;
    std::string failure;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Chunk got = take_chunk(link);
        if (got.status != 0 || got.bytes != want[i]) {
            failure += "chunk " + std::to_string(i) + ": status " + std::to_string(got.status) +
                       ", " + std::to_string(got.bytes.size()) + " bytes, wanted " +
                       std::to_string(want[i].size()) + "; ";
        }
    }
    peer.join();
    // Nothing more: a chunk was not split in two.
    uint8_t buf[96];
    uint32_t len = 0;
    if (LinkAccess::take_chunk(link, buf, &len, Clock::now() + std::chrono::milliseconds(60)) != 4)
        failure += "one more chunk of " + std::to_string(len) + " bytes; ";
    // What a late attempt left is not the next one's.
    LinkAccess::drop_stale(link);
    *own_late_ms = peer_late;
    return failure;
}

class HandOffPty : public LinkTest,
                   public ::testing::WithParamInterface<std::tuple<HandOffCase, bool>> {};

TEST_P(HandOffPty, ChunksHandedOver) {
    const HandOffCase& c = std::get<0>(GetParam());
    const bool handoff = std::get<1>(GetParam());
    LinkAccess::set_frame_handoff(link_, handoff);
    open_link();
    report_timing(judge_timing(tolerance_of(c), [&](double* own_late_ms) {
        return attempt_case(link_, pty_.get(), c, handoff, own_late_ms);
    }));
}

const std::vector<HandOffCase>& cases() {
    static const std::vector<HandOffCase> all = {
        // Every reply kind whole, 40 ms after the acknowledgement.
        HandOffCase{"WholeVersion",
                    {{kAck, 40, false}, {kVersion, 0, false}},
                    {kAck, kVersion},
                    {kAck, kVersion}},
        HandOffCase{"WholeStatusOnly",
                    {{kAck, 40, false}, {kStatus, 0, false}},
                    {kAck, kStatus},
                    {kAck, kStatus}},
        HandOffCase{"WholeCardType",
                    {{kAck, 40, false}, {kCardType, 0, false}},
                    {kAck, kCardType},
                    {kAck, kCardType}},
        HandOffCase{"WholeRead48",
                    {{kAck, 40, false}, {kRead48, 0, false}},
                    {kAck, kRead48},
                    {kAck, kRead48}},
        HandOffCase{"BytewisePaced",
                    {{kAck, 40, false}, {kRead48, 0, true}},
                    {kAck, kRead48},
                    {kAck, kRead48}},
        HandOffCase{
            "SplitBursts1msApart",
            {{kAck, 40, false}, {part(kVersion, 0, 4), 1, false}, {part(kVersion, 4, 9), 0, false}},
            {kAck, kVersion},
            {kAck, kVersion}},
        HandOffCase{
            "SplitBursts8msApart",
            {{kAck, 40, false}, {part(kVersion, 0, 4), 8, false}, {part(kVersion, 4, 9), 0, false}},
            {kAck, kVersion},
            {kAck, kVersion}},
        HandOffCase{"LengthByteLies",
                    {{kAck, 40, false}, {kLying, 0, false}},
                    {kAck, kLying},
                    {kAck, kLying}},
        HandOffCase{"TrailingBytesAfterAValidFrame",
                    {{kAck, 40, false}, {kVersion, 15, false}, {kTrail, 0, false}},
                    {kAck, kVersion, kTrail},
                    {}},
        HandOffCase{"AckThenASecondByte15msLater",
                    {{kAck, 15, false}, {{0x00}, 0, false}},
                    {kAck, {0x00}},
                    {}},
        HandOffCase{
            "ReplySoonerThan20ms", {{kAck, 15, false}, {kVersion, 0, false}}, {kAck, kVersion}, {}},
        HandOffCase{"MergedAckAndReply",
                    {{cat(kAck, kVersion), 0, false}},
                    {cat(kAck, kVersion)},
                    {cat(kAck, kVersion)}}};
    return all;
}

// Every case with hand-off; those with a silence-only expectation also
// without.
std::vector<std::tuple<HandOffCase, bool>> runs() {
    std::vector<std::tuple<HandOffCase, bool>> out;
    for (const HandOffCase& c : cases()) {
        out.emplace_back(c, true);
        if (!c.slow.empty()) out.emplace_back(c, false);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Link, HandOffPty, ::testing::ValuesIn(runs()),
                         [](const ::testing::TestParamInfo<std::tuple<HandOffCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_HandOff" : "_Silence");
                         });

// The timing cases fail when the receiver itself is late: stalled 30 ms
// after each read (a test hook), it takes the 8 ms pause inside a frame for
// the silence that ends a chunk, and the case fails, on a machine that was
// on time, instead of being skipped as too late.
class StalledReceiver : public LinkTest {
protected:
    void SetUp() override {
        set_environment("PKMIFARE232_TEST_RECEIVER_STALL_MS", "30");
        LinkTest::SetUp();
    }
    void TearDown() override {
        LinkTest::TearDown();
        set_environment("PKMIFARE232_TEST_RECEIVER_STALL_MS", nullptr);
    }
};

TEST_F(StalledReceiver, FailsTheTimingCase) {
    const HandOffCase& c = cases()[6];
    ASSERT_STREQ(c.name, "SplitBursts8msApart");
    LinkAccess::set_frame_handoff(link_, true);
    open_link();
    const TimingResult r = judge_timing(tolerance_of(c), [&](double* own_late_ms) {
        return attempt_case(link_, pty_.get(), c, true, own_late_ms);
    });
    std::printf("stalled receiver: %s; %s\n", r.failure.c_str(), r.figures.c_str());
    if (r.verdict == TimingVerdict::kTooLate) GTEST_SKIP() << "machine too late: " << r.figures;
    EXPECT_EQ(r.verdict, TimingVerdict::kFailed) << r.figures;
}

// A caller that gives up while a whole answer waits out its quiet leaves it
// to the receiver, which still ends it at its quiet: the byte that comes
// 10 ms later, while no caller waits, starts the next chunk instead of
// joining this one.
TEST_F(LinkTest, AnswerLeftByACallerThatGaveUpStillEndsAtItsQuiet) {
    LinkAccess::set_frame_handoff(link_, true);
    open_link();
    const TimingResult r = judge_timing(tolerance_for({10}, 10), [&](double* own_late_ms) {
        double peer_late = 0;
        const auto start = Clock::now();
        std::thread peer([&] {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(5));
            peer_late = play(pty_.get(), {{kAck, 10, false}, {{0x00}, 0, false}});
        });
        uint8_t buf[96];
        uint32_t len = 0;
        // Waiting when the acknowledgement comes, gone again before its
        // quiet can end, and back only once the next byte has come.
        LinkAccess::take_chunk(link_, buf, &len, start + std::chrono::milliseconds(6));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string failure;
        const Chunk first = take_chunk(link_);
        const Chunk second = take_chunk(link_);
        peer.join();
        if (first.status != 0 || first.bytes != kAck)
            failure += "first chunk: status " + std::to_string(first.status) + ", " +
                       std::to_string(first.bytes.size()) + " bytes; ";
        if (second.status != 0 || second.bytes != Bytes{0x00})
            failure += "second chunk: status " + std::to_string(second.status) + ", " +
                       std::to_string(second.bytes.size()) + " bytes; ";
        LinkAccess::drop_stale(link_);
        *own_late_ms = peer_late;
        return failure;
    });
    report_timing(r);
}

// A byte that is already waiting when a whole answer's quiet ends belongs to
// the same burst, even when the receiver is behind (stalled 10 ms after each
// read, a test hook) and has not read it: the caller, who would end the
// answer then, leaves it open, and the byte joins it.
class BehindReceiver : public LinkTest {
protected:
    void SetUp() override {
        set_environment("PKMIFARE232_TEST_RECEIVER_STALL_MS", "10");
        LinkTest::SetUp();
    }
    void TearDown() override {
        LinkTest::TearDown();
        set_environment("PKMIFARE232_TEST_RECEIVER_STALL_MS", nullptr);
    }
};

TEST_F(BehindReceiver, AByteWaitingAtTheQuietKeepsTheAnswerOpen) {
    LinkAccess::set_frame_handoff(link_, true);
    open_link();
    // The byte must be on the line before the quiet ends (1 ms after the
    // acknowledgement, 2 ms quiet): the peer may be at most 0.8 ms late.
    const Tolerance tolerance{30, 0.8};
    const TimingResult r = judge_timing(tolerance, [&](double* own_late_ms) {
        double peer_late = 0;
        std::thread peer([&] { peer_late = play(pty_.get(), {{kAck, 1, false}, {{0x00}, 0, false}}); });
        const Chunk got = take_chunk(link_);
        peer.join();
        std::string failure;
        if (got.status != 0 || got.bytes != Bytes({0x55, 0x00}))
            failure = "chunk: status " + std::to_string(got.status) + ", " +
                      std::to_string(got.bytes.size()) + " bytes, wanted 55 00";
        LinkAccess::drop_stale(link_);
        *own_late_ms = peer_late;
        return failure;
    });
    report_timing(r);
}

}  // namespace
}  // namespace pkm::test
