// The chunk boundary rules, fed with byte counts and timestamps: no sleeping.
#include "link/ChunkSplitter.h"

#include <gtest/gtest.h>

#include "protocol/crc.h"

namespace pkm::link {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using T = ChunkSplitter::Clock::time_point;

const T t0 = ChunkSplitter::Clock::now();
T at_us(long us) { return t0 + microseconds(us); }

TEST(ChunkSplitter, EmptyIsNeverCompleteAndHasNoDeadline) {
    ChunkSplitter s;
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.room(), 128u);
    EXPECT_FALSE(s.complete(at_us(0)));
    EXPECT_FALSE(s.complete(at_us(10'000'000)));
    EXPECT_LT(s.time_left(at_us(0)).count(), 0);
    s.feed(0, at_us(0));  // a read that gave nothing starts no chunk
    EXPECT_FALSE(s.complete(at_us(50'000)));
    EXPECT_LT(s.time_left(at_us(50'000)).count(), 0);
}

// Bytes fed at the given times (µs); then: complete at `check`?
struct GapCase {
    const char* name;
    std::vector<long> feeds_us;
    long check_us;
    bool complete;
};
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }


class SilenceBoundary : public ::testing::TestWithParam<GapCase> {};

TEST_P(SilenceBoundary, CompleteOnlyAfterTwentyMsWithoutBytes) {
    const GapCase& c = GetParam();
    ChunkSplitter s;
    for (long t : c.feeds_us) s.feed(1, at_us(t));
    EXPECT_EQ(s.complete(at_us(c.check_us)), c.complete);
}

INSTANTIATE_TEST_SUITE_P(
    Link, SilenceBoundary,
    ::testing::Values(GapCase{"AtFirstByte", {0}, 0, false},
                      GapCase{"JustBefore20ms", {0}, 19'999, false},
                      GapCase{"At20ms", {0}, 20'000, true},
                      GapCase{"WellAfter", {0}, 500'000, true},
                      // Each new byte restarts the silence.
                      GapCase{"LaterByteRestarts", {0, 15'000}, 25'000, false},
                      GapCase{"LaterByteRestartsThenEnds", {0, 15'000}, 35'000, true},
                      GapCase{"ManyShortGaps", {0, 10'000, 20'000, 30'000, 40'000}, 59'000, false},
                      GapCase{"ManyShortGapsThenSilence", {0, 10'000, 20'000, 30'000, 40'000}, 60'000,
                              true}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

TEST(ChunkSplitter, DeadlineCountsFromLastByte) {
    ChunkSplitter s;
    s.feed(3, at_us(0));
    EXPECT_EQ(s.time_left(at_us(0)), milliseconds(20));
    EXPECT_EQ(s.time_left(at_us(5'000)), milliseconds(15));
    s.feed(2, at_us(12'000));
    EXPECT_EQ(s.time_left(at_us(12'000)), milliseconds(20));
    EXPECT_EQ(s.time_left(at_us(30'500)), microseconds(1'500));
    // Past the deadline: no waiting, and the chunk is complete.
    EXPECT_EQ(s.time_left(at_us(32'000)).count(), 0);
    EXPECT_EQ(s.time_left(at_us(90'000)).count(), 0);
    EXPECT_TRUE(s.complete(at_us(32'000)));
    EXPECT_EQ(s.size(), 5u);
}

TEST(ChunkSplitter, DeadlineNeverWakesBeforeTheSilenceEnds) {
    // A wait of time_left must end at or after the boundary, never short.
    ChunkSplitter s;
    s.feed(1, at_us(0));
    for (long now : {1L, 333L, 7'777L, 19'999L}) {
        const T when = at_us(now);
        EXPECT_TRUE(s.complete(when + s.time_left(when))) << now;
    }
}

TEST(ChunkSplitter, CapOf128EndsChunkWithoutSilence) {
    ChunkSplitter s;
    s.feed(100, at_us(0));
    EXPECT_EQ(s.room(), 28u);
    s.feed(27, at_us(1'000));
    EXPECT_FALSE(s.complete(at_us(1'000)));
    EXPECT_EQ(s.room(), 1u);
    s.feed(1, at_us(1'000));
    EXPECT_EQ(s.size(), 128u);
    EXPECT_EQ(s.room(), 0u);
    EXPECT_TRUE(s.complete(at_us(1'000)));
    EXPECT_EQ(s.time_left(at_us(1'000)).count(), 0);
}

TEST(ChunkSplitter, PublishedSizeIsCutTo96) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {1, 1}, {95, 95}, {96, 96}, {97, 96}, {100, 96}, {128, 96}};
    for (const auto& [fed, published] : cases) {
        ChunkSplitter s;
        s.feed(fed, at_us(0));
        EXPECT_EQ(s.published_size(), published) << fed;
    }
}

TEST(ChunkSplitter, ResetStartsANewChunk) {
    ChunkSplitter s;
    s.feed(128, at_us(0));
    ASSERT_TRUE(s.complete(at_us(0)));
    s.reset();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.room(), 128u);
    EXPECT_FALSE(s.complete(at_us(100'000)));
    // The next chunk's silence counts from its own first byte.
    s.feed(1, at_us(100'000));
    EXPECT_FALSE(s.complete(at_us(110'000)));
    EXPECT_TRUE(s.complete(at_us(120'000)));
}

// Frame hand-off: a whole answer ends after the short quiet, and only when
// nothing waits (quiet_ended); anything else keeps the 20 ms rule.
TEST(ChunkSplitter, QuietEndsOnlyAWholeAnswer) {
    const uint8_t ack = 0x55;
    const uint8_t version[] = {0x02, 0x01, 0x04, 0x00, 0x01, 0x02, 0x03,
                               protocol::crc8(version + 1, 6), 0x03};
    {
        ChunkSplitter s(true);
        s.feed(1, at_us(0), &ack);
        EXPECT_TRUE(s.whole());
        EXPECT_EQ(s.time_left(at_us(0)), ChunkSplitter::kQuiet);
        EXPECT_FALSE(s.quiet_ended(at_us(1'999)));
        EXPECT_TRUE(s.quiet_ended(at_us(2'000)));
        EXPECT_EQ(s.time_left(at_us(2'500)).count(), 0);  // a look, no wait
        EXPECT_FALSE(s.complete(at_us(2'500)));  // bytes waiting would still join
        s.reset();
        EXPECT_FALSE(s.whole());
    }
    {
        // Fed in pieces: whole only once the last byte is in.
        ChunkSplitter s(true);
        s.feed(4, at_us(0), version);
        EXPECT_FALSE(s.whole());
        EXPECT_EQ(s.time_left(at_us(0)), ChunkSplitter::kSilence);
        s.feed(5, at_us(1'000), version);
        EXPECT_TRUE(s.whole());
        EXPECT_TRUE(s.quiet_ended(at_us(3'000)));
    }
    {
        // A byte after a whole answer: no longer whole, back to 20 ms.
        uint8_t two[] = {0x55, 0x00};
        ChunkSplitter s(true);
        s.feed(1, at_us(0), two);
        s.feed(1, at_us(500), two);
        EXPECT_FALSE(s.whole());
        EXPECT_FALSE(s.quiet_ended(at_us(10'000)));
        EXPECT_EQ(s.time_left(at_us(500)), ChunkSplitter::kSilence);
    }
    {
        // Hand-off off (an application's link), or no bytes given: never.
        ChunkSplitter off(false), blind(true);
        off.feed(1, at_us(0), &ack);
        blind.feed(1, at_us(0));
        for (const ChunkSplitter* s : {&off, &blind}) {
            EXPECT_FALSE(s->whole());
            EXPECT_FALSE(s->quiet_ended(at_us(19'999)));
            EXPECT_EQ(s->time_left(at_us(0)), ChunkSplitter::kSilence);
        }
    }
}

}  // namespace
}  // namespace pkm::link
