// Resynchronisation after one fault: the call the fault hits may fail, but
// the next one on a healthy reader succeeds with its own reply, never with a
// stale one. Each row is its own test (own link, own simulator).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CommandTable.h"
#include "SimLink.h"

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
    {"Silence", [](sim::Simulator& s) { s.inject(F::kSilence); }, read_block(4), 4, nullptr,
     read_block(8)},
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

}  // namespace
}  // namespace pkm::test
