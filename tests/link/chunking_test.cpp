// How the receiver cuts the byte stream into chunks and hands them to
// ReadCom, driven over a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "link/LinkAccess.h"
#include "LinkFixture.h"
#include "Timing.h"

namespace pkm::test {
namespace {

struct Step {
    std::size_t bytes;
    int pause_ms;  // silence after the bytes
};
struct Expected {
    std::size_t first;  // index in the script's byte stream of its first byte
    uint32_t len;
};
struct ChunkCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<Expected> chunks;
    // The peer finishes before the first ReadCom (chunks then wait in the
    // slot and the port queue) instead of running alongside it.
    bool send_first;
    // Nothing more may come after the expected chunks (bytes were dropped).
    bool then_nothing;
};
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }


class Chunking : public LinkTest, public ::testing::WithParamInterface<ChunkCase> {};

// Returns the worst lateness of the pauses, in ms.
double run_steps(sim::PseudoTerminal* pty, const std::vector<Step>& steps) {
    std::size_t next = 0;
    double worst = 0;
    for (const Step& s : steps) {
        const Bytes b = counting(s.bytes, next);
        next += s.bytes;
        if (!pty->write_all(b.data(), b.size())) return worst;
        if (s.pause_ms > 0) {
            const auto due = Clock::now() + std::chrono::milliseconds(s.pause_ms);
            std::this_thread::sleep_until(due);
            worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        }
    }
    return worst;
}

// Pauses of 20 ms or more must end a chunk (the silence), shorter ones
// must not: later than they allow, the machine alone could change the chunks.
Tolerance tolerance_of(const ChunkCase& c) {
    std::vector<int> pauses;
    for (std::size_t i = 0; i + 1 < c.steps.size(); ++i) pauses.push_back(c.steps[i].pause_ms);
    return tolerance_for(pauses, 20);
}

TEST_P(Chunking, DeliversExpectedChunks) {
    const ChunkCase& c = GetParam();
    open_link();
    report_timing(judge_timing(tolerance_of(c), [&](double* own_late_ms) {
        std::string failure;
        std::thread peer;
        double peer_late = 0;
        if (c.send_first) {
            peer_late = run_steps(pty_.get(), c.steps);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        } else {
            peer = std::thread([&] { peer_late = run_steps(pty_.get(), c.steps); });
        }
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const Chunk got = read_chunk();
            if (got.status != 0 || got.len != c.chunks[i].len ||
                got.bytes != counting(c.chunks[i].len, c.chunks[i].first))
                failure += "chunk " + std::to_string(i) + ": status " + std::to_string(got.status) +
                           ", " + std::to_string(got.len) + " bytes, wanted " +
                           std::to_string(c.chunks[i].len) + "; ";
        }
        if (peer.joinable()) peer.join();
        if (c.then_nothing) {
            const Chunk rest = read_chunk();
            if (rest.status != 4 || rest.len != 0)
                failure += "dropped bytes were delivered: " + std::to_string(rest.len) + "; ";
        }
        // What a late attempt left (the rest of a split chunk) is not the next one's.
        LinkAccess::drop_stale(link_);
        *own_late_ms = peer_late;
        return failure;
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Link, Chunking,
    ::testing::Values(
        ChunkCase{"SilenceSplits", {{1, 40}, {6, 0}}, {{0, 1}, {1, 6}}, false, false},
        ChunkCase{"SilenceSplitsWhileChunkWaits", {{1, 40}, {6, 0}}, {{0, 1}, {1, 6}}, true, false},
        ChunkCase{"ShortGapJoins", {{1, 5}, {1, 0}}, {{0, 2}}, false, false},
        ChunkCase{"SeveralShortGapsJoin", {{1, 5}, {2, 5}, {1, 5}, {3, 0}}, {{0, 7}}, false, false},
        ChunkCase{"ThreeBurstsThreeChunks", {{2, 40}, {3, 40}, {4, 0}}, {{0, 2}, {2, 3}, {5, 4}}, false,
                  false},
        ChunkCase{"LongBurstCutTo96", {{100, 0}}, {{0, 96}}, false, true},
        ChunkCase{"ExactlyNinetySix", {{96, 0}}, {{0, 96}}, false, false},
        // 128 bytes end a chunk without silence; the rest makes the next one.
        ChunkCase{"CapAt128", {{200, 0}}, {{0, 96}, {128, 72}}, false, true}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

TEST_F(LinkTest, WaitingChunkIsReturnedAtOnce) {
    open_link();
    peer_send({0x55});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // published long ago
    const auto start = Clock::now();
    const Chunk got = read_chunk();
    EXPECT_LT(ms_since(start), 200);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.bytes, Bytes{0x55});
}

TEST_F(LinkTest, SilenceTimesOutAfterOneSecond) {
    open_link();
    const auto start = Clock::now();
    const Chunk got = read_chunk();
    const long elapsed = ms_since(start);
    EXPECT_EQ(got.status, 4);
    EXPECT_EQ(got.len, 0u);
    EXPECT_GE(elapsed, 950);
    EXPECT_LT(elapsed, 2500);
}

TEST_F(LinkTest, ChunkArrivingDuringWaitEndsIt) {
    open_link();
    std::thread peer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint8_t b[3] = {1, 2, 3};
        pty_->write_all(b, sizeof b);
    });
    const auto start = Clock::now();
    const Chunk got = read_chunk();
    const long elapsed = ms_since(start);
    peer.join();
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.bytes, (Bytes{1, 2, 3}));
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 900);
}

TEST_F(LinkTest, ReadComOnClosedLinkLeavesLengthAlone) {
    for (int opened = 0; opened < 2; ++opened) {
        SCOPED_TRACE(opened ? "opened and closed" : "never opened");
        if (opened) {
            open_link();
            peer_send({0x55});  // a chunk that was never taken
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            ASSERT_EQ(link_.ClosePort(), 1);
        }
        const auto start = Clock::now();
        const Chunk got = read_chunk();
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.len, 0xDEADBEEFu);
        EXPECT_LT(ms_since(start), 100);
    }
}

}  // namespace
}  // namespace pkm::test
