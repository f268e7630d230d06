// Resynchronisation after one fault: the call the fault hits may fail, but
// the next one on a healthy reader succeeds with its own reply, never with a
// stale one. Each row is its own test (own link, own simulator).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "CommandTable.h"
#include "SimLink.h"
#include "protocol/exchange.h"

namespace pkm::test {
namespace {

using F = sim::Fault;
using Clock = std::chrono::steady_clock;

// Blocks 4 and 8 hold different data, so that a reply taken for the wrong
// request shows.
Bytes block_data(uint8_t base) {
    Bytes d(16);
    for (int i = 0; i < 16; ++i) d[i] = static_cast<uint8_t>(base + i);
    return d;
}

sim::CardMemory marked_card() {
    sim::CardMemory card = sim::fresh_card();
    const Bytes b4 = block_data(0x40), b8 = block_data(0x80);
    std::copy(b4.begin(), b4.end(), card.begin() + 4 * 16);
    std::copy(b8.begin(), b8.end(), card.begin() + 8 * 16);
    return card;
}

// One call and what it must give; `check` looks at its outputs on success.
struct Call {
    const char* what;
    std::function<uint8_t(Outputs&)> run;
    uint8_t result;
    std::function<void(const Outputs&)> check;
};

Call read_block(int block) {
    const uint8_t base = block == 4 ? 0x40 : 0x80;
    return {block == 4 ? "readcard(4)" : "readcard(8)",
            [block](Outputs& o) {
                return Pelk_232_readcard(block, 1, 0, 0, kFactoryKey.data(), &o.len, o.data.data());
            },
            0,
            [base](const Outputs& o) {
                ASSERT_EQ(o.len, 16);
                EXPECT_EQ(Bytes(o.data.begin(), o.data.begin() + 16), block_data(base));
            }};
}
Call version() {
    return {"getdvver", [](Outputs& o) { return Pelk_232_getdvver(o.version); }, 0,
            [](const Outputs& o) { EXPECT_EQ(Bytes(o.version, o.version + 3), Bytes({1, 2, 3})); }};
}
Call state() {
    return {"getdvstate", [](Outputs& o) { return Pelk_232_getdvstate(&o.state); }, 0,
            [](const Outputs& o) { EXPECT_EQ(o.state, 0x01); }};
}

struct Row {
    const char* name;
    // Puts the fault in place (on `s`) before the first call.
    std::function<void(sim::Simulator& s)> fault;
    Call hit;           // the call the fault hits
    uint8_t hit_result;
    // Runs between the two calls (nothing: the next call follows at once).
    std::function<void(sim::Simulator& s)> between;
    Call next;          // must succeed on the healthy reader
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const Row kRows[] = {
    // A lone 0x55 waiting in the link from before the request: with the
    // reader silent, reset and sleep must not take it as theirs.
    {"StaleAckBeforeReset",
     [](sim::Simulator& s) {
         s.send_raw({protocol::kAck});
         wait_ms(60);  // published, waiting for a taker
         s.inject(F::kSilence);
     },
     {"resetdv", [](Outputs&) { return Pelk_232_resetdv(); }, 4, nullptr}, 4, nullptr,
     version()},
    {"StaleAckBeforeSleep",
     [](sim::Simulator& s) {
         s.send_raw({protocol::kAck});
         wait_ms(60);
         s.inject(F::kSilence);
     },
     {"sleepdv", [](Outputs&) { return Pelk_232_sleepdv(1); }, 6, nullptr}, 6, nullptr, state()},
    // A frame waiting from before the request is not the acknowledgement.
    {"StaleFrame",
     [](sim::Simulator& s) {
         s.send_raw(reply(0x02, 0, {0x07}));
         wait_ms(60);
     },
     version(), 0, nullptr, state()},
    // The reply comes 1.2 s after its acknowledgement, when its exchange has
    // given up; the next call is made at once.
    {"LateReplyOfAnotherCommand", [](sim::Simulator& s) { s.inject(F::kLateReply); }, version(),
     6, nullptr, state()},
    {"LateVersionReplyBeforeReadcard", [](sim::Simulator& s) { s.inject(F::kLateReply); },
     version(), 6, nullptr, read_block(4)},
    {"LateReplyOfTheSameCommand", [](sim::Simulator& s) { s.inject(F::kLateReply); },
     read_block(4), 4, nullptr, read_block(8)},
    {"LateReplyOfTheSameCommandWhileIdle", [](sim::Simulator& s) { s.inject(F::kLateReply); },
     read_block(4), 4, [](sim::Simulator&) { wait_ms(400); }, read_block(8)},
    // The acknowledgement (and the reply after it) 1.2 s late: the next
    // request's exchange sees that pair first.
    {"LateAckOfTheSameCommand", [](sim::Simulator& s) { s.inject(F::kLateAck); }, read_block(4),
     4, nullptr, read_block(8)},
    {"LateAckOfAnotherCommand", [](sim::Simulator& s) { s.inject(F::kLateAck); }, state(), 6,
     nullptr, version()},
    {"LateAckThenReset",
     [](sim::Simulator& s) { s.inject(F::kLateAck); }, version(), 6,
     [](sim::Simulator& s) {
         wait_ms(400);  // the late acknowledgement and reply arrive, untaken
         s.inject(F::kSilence);
     },
     {"resetdv", [](Outputs&) { return Pelk_232_resetdv(); }, 4, nullptr}},
    {"WrongAck", [](sim::Simulator& s) { s.inject(F::kWrongAck); }, state(), 6, nullptr, state()},
    {"MergedAck", [](sim::Simulator& s) { s.inject(F::kMergedAck); }, state(), 6, nullptr,
     state()},
    {"OverlongBurst", [](sim::Simulator& s) { s.inject(F::kOverlong); }, read_block(4), 2,
     nullptr, read_block(8)},
    // 11 22 33 arrive before the acknowledgement: the hit call fails on them.
    {"StrayBytes", [](sim::Simulator& s) { s.inject(F::kStaleBefore); }, state(), 6, nullptr,
     state()},
    {"StrayBytesSameCommand", [](sim::Simulator& s) { s.inject(F::kStaleBefore); },
     read_block(4), 6, nullptr, read_block(8)},
    // The silent request may still be answered: the next one of its command
    // sees one acknowledgement and one reply, which may be either's, and
    // fails rather than guess. A request of another command goes through.
    {"Silence", [](sim::Simulator& s) { s.inject(F::kSilence); }, read_block(4), 4, nullptr,
     {"readcard(8)", read_block(8).run, 6, nullptr}},
    {"SilenceThenAnotherCommand", [](sim::Simulator& s) { s.inject(F::kSilence); },
     read_block(4), 4, nullptr, version()},
};

// The simulator with blocks 4 and 8 told apart.
class MarkedCard : public SimLink {
protected:
    sim::Options options() override {
        sim::Options o;
        o.card = marked_card();
        return o;
    }
};

class Resync : public MarkedCard, public ::testing::WithParamInterface<Row> {};

TEST_P(Resync, NextCallGetsItsOwnReply) {
    const Row& r = GetParam();
    r.fault(sim());
    {
        SCOPED_TRACE(r.hit.what);
        Outputs out;
        EXPECT_EQ(r.hit.run(out), r.hit_result);
    }
    if (r.between) r.between(sim());
    {
        SCOPED_TRACE(r.next.what);
        Outputs out;
        const auto t0 = Clock::now();
        EXPECT_EQ(r.next.run(out), r.next.result);
        // Within the bound of one exchange (2 s of waits and two writes).
        EXPECT_LT(ms_since(t0), 2200);
        if (r.next.check && r.next.result == 0) r.next.check(out);
    }
    // And the line stays in step afterwards.
    Outputs out;
    EXPECT_EQ(Pelk_232_getdvver(out.version), 0);
    EXPECT_EQ(Bytes(out.version, out.version + 3), Bytes({1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Faults, Resync, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// A reader that acknowledges a request at once, while it still owes the
// reply to the one before of the same command: that late reply comes
// between the acknowledgement and the reply, and is not taken as the new
// request's.
class LateReplyAfterTheNextAck : public MarkedCard {};

TEST_F(LateReplyAfterTheNextAck, IsNotTakenForTheNewRequest) {
    Outputs first;
    sim().inject(F::kNoReply);
    EXPECT_EQ(read_block(4).run(first), 4);
    {
        HandAnswer reader(sim(), {{protocol::kAck}, reply(0x24, 0, block_data(0x40)),
                                  reply(0x24, 0, block_data(0x80))});
        Outputs out;
        const auto t0 = Clock::now();
        EXPECT_EQ(read_block(8).run(out), 0);
        read_block(8).check(out);
        EXPECT_LT(ms_since(t0), 600) << "waited on after its own reply";
    }
    Outputs out;
    EXPECT_EQ(version().run(out), 0);
    version().check(out);
}

// Several answers owed at once. Every block b of the card holds b in
// each byte (trailers and block 0 as they are), so the block a reply came
// from shows in its data.
sim::CardMemory numbered_card() {
    sim::CardMemory card = sim::fresh_card();
    for (int b = 1; b < 64; ++b) {
        if (b % 4 == 3) continue;
        std::fill(card.begin() + b * 16, card.begin() + b * 16 + 16, static_cast<uint8_t>(b));
    }
    return card;
}

class NumberedCard : public SimLink {
protected:
    sim::Options options() override {
        sim::Options o;
        o.card = numbered_card();
        return o;
    }
    // readcard(block): its result; on 0 the data must be the block's own.
    uint8_t read(int block) {
        int32_t len = 16;
        uint8_t data[90] = {};
        const uint8_t r = Pelk_232_readcard(block, 1, 0, 0, kFactoryKey.data(), &len, data);
        if (r == 0) {
            EXPECT_EQ(len, 16) << "readcard(" << block << ")";
            EXPECT_EQ(Bytes(data, data + 16), Bytes(16, static_cast<uint8_t>(block)))
                << "readcard(" << block << ") gave another block's data";
        }
        return r;
    }
};

// One noise byte 500 ms after a readcard's acknowledgement, its real reply
// 2 s after the acknowledgement: the call fails on the noise, which settles
// nothing, so the late reply goes to its own request, and no later readcard
// gives another block's data (read() checks every success).
TEST_F(NumberedCard, NoiseAfterTheAcknowledgementDoesNotShiftTheReplies) {
    sim().set_late(2000, false);
    sim().inject(F::kLateReply);
    sim().send_raw_after(500, {0x11});
    EXPECT_EQ(read(4), 6);
    for (int b : {5, 6, 8, 9}) {
        const uint8_t r = read(b);
        EXPECT_TRUE(r == 0 || r == 4 || r == 6) << "readcard(" << b << ") gave " << int(r);
    }
    // Within the owed-answer bound the line is in step again.
    const auto t0 = Clock::now();
    uint8_t r = 6;
    while (r != 0 && ms_since(t0) < protocol::kOwedBoundMs + 2000) r = read(10);
    EXPECT_EQ(r, 0);
}

// A reply split by a 25 ms pause: the call fails, and the next one of
// another command, into which the tail comes, is not failed by it. (The
// getdvver after it goes through too when the tail was joined to its head;
// a tail the next request's drop took unseen leaves that reply owed.)
TEST_F(NumberedCard, TheTailOfASplitReplyDoesNotFailTheNextCall) {
    sim().set_split(25, 1);
    sim().inject(F::kSplitReply);
    uint8_t version[3] = {};
    EXPECT_EQ(Pelk_232_getdvver(version), 6);
    EXPECT_EQ(read(4), 0);
    const uint8_t r = Pelk_232_getdvver(version);
    EXPECT_TRUE(r == 0 || r == 6) << int(r);
    if (r == 0) {
        EXPECT_EQ(Bytes(version, version + 3), Bytes({1, 2, 3}));
    }
}

// Two requests of the same command late in a row: the second one's call
// sees the first one's acknowledgement and reply. It must not take them.
TEST_F(NumberedCard, TwoLateAcknowledgementsInARowGiveNoOtherBlocksData) {
    sim().inject(F::kLateAck, 2);
    EXPECT_EQ(read(4), 4);
    const uint8_t r = read(5);
    EXPECT_TRUE(r == 0 || r == 6) << "readcard(5) gave " << int(r);
    // Then back in step.
    EXPECT_EQ(read(6), 0);
    EXPECT_EQ(read(8), 0);
}

TEST_F(NumberedCard, WriteWithAWrongKeyAfterALateOneIsNotASuccess) {
    // The first write is done by the reader, late; the second one is
    // refused for its key and must not borrow the first one's "done".
    const Key wrong{1, 2, 3, 4, 5, 6};
    const Bytes data(16, 0xC5);
    sim().inject(F::kLateAck, 2);
    EXPECT_EQ(Pelk_232_writecard(4, 1, 0, 0, kFactoryKey.data(), 16, data.data()), 4);
    const uint8_t r = Pelk_232_writecard(5, 1, 0, 0, wrong.data(), 16, data.data());
    EXPECT_NE(r, 0) << "a refused write reported as done";
    ASSERT_TRUE(sim().wait_requests(2, 5000));
    const sim::CardMemory card = sim().card();
    EXPECT_EQ(Bytes(card.begin() + 4 * 16, card.begin() + 5 * 16), data);
    EXPECT_EQ(Bytes(card.begin() + 5 * 16, card.begin() + 6 * 16), Bytes(16, 5));
    EXPECT_EQ(read(6), 0);
}

// A reader that stays one answer behind for several requests of one
// command, each answer late by up to 3.5 s after its request: no call gives
// another block's data, and the calls after it are right again.
TEST_F(NumberedCard, AnswersLateByUpToThreeAndAHalfSecondsAreNeverTakenForNewerOnes) {
    sim().set_late(3500, true);
    sim().inject(F::kLateAck, 3);
    int successes = 0;
    for (int b = 4; b <= 13; ++b) {
        if (b % 4 == 3) continue;
        const uint8_t r = read(b);
        EXPECT_TRUE(r == 0 || r == 4 || r == 6) << "readcard(" << b << ") gave " << int(r);
        successes += r == 0;
    }
    EXPECT_GT(successes, 0);
    EXPECT_EQ(read(14), 0);
}

// A lost request costs its command at most the owed-answer bound: later
// calls of the same command go through again, even with calls all along.
TEST_F(NumberedCard, ALostRequestDoesNotMakeEveryLaterCallFail) {
    sim().inject(F::kSilence);
    EXPECT_EQ(read(4), 4);
    const auto t0 = Clock::now();
    uint8_t r = 6;
    int calls = 0;
    while (r != 0 && ms_since(t0) < protocol::kOwedBoundMs + 3000) {
        r = read(5);
        ++calls;
    }
    EXPECT_EQ(r, 0) << "still failing after " << calls << " calls";
    std::printf("after a lost request: %d calls, %.0f ms until readcard went through again\n",
                calls, ms_since(t0));
}

// A write whose answers come late brings a reply of
// another command with it (here one of readcard's code, status 0, no data)
// before its own; the next readcard sees it after acknowledgements that
// were the earlier requests'. It must not take it for its own reply.
TEST_F(NumberedCard, AReplyOfItsCommandBeforeItsOwnAcknowledgementIsNotTaken) {
    const Bytes data(16, 0xC5);
    sim().set_late(2500, true);
    sim().inject(F::kLateAck);
    EXPECT_EQ(read(4), 4);
    sim().inject(F::kForeignFrame);  // lands on the write: the reader is still busy
    EXPECT_EQ(Pelk_232_writecard(5, 1, 0, 0, kFactoryKey.data(), 16, data.data()), 4);
    int32_t len = 16;
    uint8_t got[90] = {};
    const uint8_t r = Pelk_232_readcard(6, 1, 0, 0, kFactoryKey.data(), &len, got);
    if (r == 0) {
        EXPECT_EQ(len, 16) << "a status-only reply of another request taken";
        EXPECT_EQ(Bytes(got, got + 16), Bytes(16, 6));
    } else {
        EXPECT_EQ(r, 6);
    }
    EXPECT_EQ(read(8), 0);
}

// Beyond the bound the queue has forgotten the request: an answer later
// than that is taken for the next request's. This is the window that
// remains; within the bound the same answer is not taken. (Both requests
// are late, so that the second one's own answer cannot follow at once.)
TEST_F(NumberedCard, AnAnswerLaterThanTheBoundIsTakenForTheNextRequests) {
    struct Case {
        unsigned late_ms;
        int idle_ms;  // after the first call gave up
        bool taken;   // the late pair is taken for readcard(5)
    };
    const Case cases[] = {{3500, 2200, false}, {protocol::kOwedBoundMs + 800, 3300, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.late_ms);
        const std::size_t handled = sim().requests_handled();
        sim().set_late(c.late_ms, true);
        sim().inject(F::kLateAck, 2);
        EXPECT_EQ(read(4), 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.idle_ms));
        int32_t len = 16;
        uint8_t data[90] = {};
        const uint8_t r = Pelk_232_readcard(5, 1, 0, 0, kFactoryKey.data(), &len, data);
        const bool got_block4 = r == 0 && len == 16 && data[0] == 4;
        EXPECT_EQ(got_block4, c.taken) << "result " << int(r) << ", first byte " << int(data[0]);
        if (!c.taken) {
            EXPECT_NE(r, 0);
        }
        // Once the reader has answered everything, the line is in step.
        ASSERT_TRUE(sim().wait_requests(handled + 2, 8000));
        EXPECT_EQ(read(6), 0);
    }
}

}  // namespace
}  // namespace pkm::test
