// The simulator program's control lines, parsed on their own (the program
// acting on them is tested end to end in cli_test.cpp).
#include "tools/pkmifare232-sim/sim_control.h"

#include <gtest/gtest.h>

namespace pkm::tools {
namespace {

using K = ControlLine::Kind;
using F = sim::Fault;

// Each row gives a line and the command it has to become. A fault takes its count after a colon or
// a blank and defaults to 1; a count of 0, one of 1000000001 or a second number makes the line
// malformed. For the gap, 21 is accepted while 20 and 5001 are refused.
TEST(SimControl, LinesParseToTheirCommand) {
    struct Row {
        const char* line;
        K kind;
        F fault;
        // Compared, like fault, only in rows of kind kFault; elsewhere the 0 is a filler.
        int count;
    };
    const Row rows[] = {
        {"", K::kEmpty, F::kNone, 0},
        {" \t\r", K::kEmpty, F::kNone, 0},
        {"quit", K::kQuit, F::kNone, 0},
        {"fault silence", K::kFault, F::kSilence, 1},
        {"fault late-reply:3", K::kFault, F::kLateReply, 3},
        {"fault hang-up 7", K::kFault, F::kHangUp, 7},
        {"  fault\tnone\r", K::kFault, F::kNone, 1},
        {"fault", K::kMalformed, F::kNone, 0},
        {"fault nosuch", K::kMalformed, F::kNone, 0},
        {"fault silence:0", K::kMalformed, F::kNone, 0},
        {"fault silence 1000000001", K::kMalformed, F::kNone, 0},
        {"fault silence 1 2", K::kMalformed, F::kNone, 0},
        {"card insert", K::kCard, F::kNone, 0},
        {"card remove", K::kCard, F::kNone, 0},
        {"card load /tmp/a.bin", K::kCardLoad, F::kNone, 0},
        {"card save /tmp/a.bin", K::kCardSave, F::kNone, 0},
        {"card", K::kMalformed, F::kNone, 0},
        {"gap 21", K::kGap, F::kNone, 0},
        {"gap 20", K::kMalformed, F::kNone, 0},
        {"gap 5001", K::kMalformed, F::kNone, 0},
        {"paced on", K::kPaced, F::kNone, 0},
        {"paced maybe", K::kMalformed, F::kNone, 0},
        {"status", K::kStatus, F::kNone, 0},
        {"status now", K::kMalformed, F::kNone, 0},
        {"reboot", K::kMalformed, F::kNone, 0},
    };
    for (const Row& r : rows) {
        // Names the line in a failure message, since all rows share the same checks.
        SCOPED_TRACE(r.line);
        const ControlLine c = parse_control_line(r.line);
        EXPECT_EQ(c.kind, r.kind);
        if (r.kind == K::kFault) {
            EXPECT_EQ(c.fault, r.fault);
            EXPECT_EQ(c.count, r.count);
        }
    }
    // Insert and remove have the same kind, so the flag alone tells them apart. The path and the
    // gap are also outside the table and are checked here.
    EXPECT_TRUE(parse_control_line("card insert").flag);
    EXPECT_FALSE(parse_control_line("card remove").flag);
    EXPECT_EQ(parse_control_line("card load /tmp/a.bin").path, "/tmp/a.bin");
    EXPECT_EQ(parse_control_line("gap 250").gap_ms, 250u);
}

TEST(SimControl, WriteFaultsNameTheNthWrite) {
    using W = sim::WriteFault;
    struct Row {
        const char* line;
        K kind;
        W fault;
        int nth;
    };
    const Row rows[] = {
        {"fault remove-card", K::kWriteFault, W::kRemoveCard, 1},
        {"fault remove-card@12", K::kWriteFault, W::kRemoveCard, 12},
        {"fault torn-write@3", K::kWriteFault, W::kTornOld, 3},
        {"fault torn-garbage@100", K::kWriteFault, W::kTornGarbage, 100},
        {"fault torn-write@0", K::kMalformed, W::kNone, 0},
        {"fault torn-write@", K::kMalformed, W::kNone, 0},
        {"fault torn-write:3", K::kMalformed, W::kNone, 0},  // COUNT is for request faults
        {"fault torn-write@3 2", K::kMalformed, W::kNone, 0},
        {"fault silence@3", K::kMalformed, W::kNone, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        const ControlLine c = parse_control_line(r.line);
        EXPECT_EQ(c.kind, r.kind);
        if (r.kind == K::kWriteFault) {
            EXPECT_EQ(c.write_fault, r.fault);
            EXPECT_EQ(c.count, r.nth);
        }
    }
}

}  // namespace
}  // namespace pkm::tools
