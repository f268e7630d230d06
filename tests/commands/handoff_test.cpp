// Frame hand-off end to end: result codes of the library's own exchanges when
// the reader's answer arrives in the timed pieces of each case (the chunks
// these pieces make are in tests/link/handoff_pty_test.cpp). Pauses that must
// end a whole answer are 15 ms or more (the quiet is 2 ms), pauses that must
// not end a chunk at most 8 ms (the silence is 20 ms).
#include <gtest/gtest.h>

#include <string>

#include "CommandTable.h"
#include "SimLink.h"

namespace pkm::test {
namespace {

const Bytes kAck = {0x55};
const Bytes kVersion = reply(0x01, 0, {7, 8, 9});
Bytes part(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}
// Well formed by the chunk's length, but its length byte says 0.
Bytes lying_read() {
    Bytes f = {0x02, 0x24, 0x00, 0x00, 0x07, 0x08, 0x09};
    f.push_back(protocol::crc8(f.data() + 1, f.size() - 1));
    f.push_back(0x03);
    return f;
}

struct Row {
    const char* name;
    const char* command;
    std::vector<Burst> answer;
    uint8_t result;
    bool final_ack;  // the reply was accepted
    // The answer ends in noise where the reply belongs: the reply is still
    // owed, so the next getdvver may fail (6, never another's answer).
    bool reply_still_owed = false;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class FrameHandOff : public SimLink, public ::testing::WithParamInterface<Row> {};

TEST_P(FrameHandOff, ResultCode) {
    const Row& r = GetParam();
    const Command& c = command(r.command);
    Outputs out;
    {
        HandAnswer a(sim(), r.answer);
        EXPECT_EQ(c.call(out), r.result);
    }
    settle(1);
    EXPECT_EQ(sim().acks_received(), r.final_ack ? 1u : 0u);
    if (std::string(r.command) == "getdvver" && r.result == 0) {
        EXPECT_EQ(Bytes(out.version, out.version + 3), Bytes({7, 8, 9}));
    }
    // Whatever the pieces left behind, the next call on a healthy reader
    // gets its own answer.
    Outputs next;
    const uint8_t got = command("getdvver").call(next);
    if (got == 6 && r.reply_still_owed) {
        EXPECT_EQ(command("getdvstate").call(next), 0) << "another command goes through";
        return;
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(Bytes(next.version, next.version + 3), Bytes({1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FrameHandOff,
    ::testing::Values(
        Row{"BytewisePacedReply", "getdvver", {{kAck, 30, false}, {kVersion, 0, true}}, 0, true},
        Row{"SplitBursts1msApart",
            "getdvver",
            {{kAck, 30, false}, {part(kVersion, 0, 4), 1, false}, {part(kVersion, 4, 9), 0, false}},
            0,
            true},
        Row{"SplitBursts8msApart",
            "getdvver",
            {{kAck, 30, false}, {part(kVersion, 0, 4), 8, false}, {part(kVersion, 4, 9), 0, false}},
            0,
            true},
        // Judged by the chunk's length: accepted.
        Row{"LengthByteLies", "readcard", {{kAck, 30, false}, {lying_read(), 0, false}}, 0, true},
        // The reply is taken; the trailing bytes are a stale chunk, dropped
        // before the next request. Silence chunking failed this call with 6.
        Row{"TrailingBytesAfterAValidFrame",
            "getdvver",
            {{kAck, 30, false}, {kVersion, 15, false}, {{0xAA, 0xBB}, 0, false}},
            0,
            true},
        Row{"TrailingBytesInTheSameBurst",
            "getdvver",
            {{kAck, 30, false}, {cat({kVersion, {0xAA, 0xBB}}), 0, false}},
            6,
            false},
        // A one-byte reply now (it was a two-byte acknowledgement): 6 either way.
        Row{"AckThenASecondByte15msLater",
            "getdvver",
            {{kAck, 15, false}, {{0x00}, 0, false}},
            6,
            false,
            true},
        // 5 ms: the quiet may end the acknowledgement (then a one-byte
        // reply) or a late receiver may gather both (then a two-byte
        // acknowledgement); 6 either way, so no tight margin is needed.
        Row{"AckThenASecondByte5msLater",
            "getdvver",
            {{kAck, 5, false}, {{0x00}, 0, false}},
            6,
            false,
            true},
        // Sooner than the reader may reply: taken all the same.
        Row{"ReplySoonerThan20ms", "getdvver", {{kAck, 15, false}, {kVersion, 0, false}}, 0, true},
        Row{"ReplySoonerThan20msStatusReturned",
            "changepwd",
            {{kAck, 15, false}, {reply(0x22, 0x11), 0, false}},
            0x11,
            true},
        // One burst is never split: 6.
        Row{"MergedAckAndReply", "getdvver", {{cat({kAck, kVersion}), 0, false}}, 6, false}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pkm::test
