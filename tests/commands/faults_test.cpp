// The variants table end to end: each command against a reader that
// misbehaves in one way. Every row is a test of its own (its own link and
// simulator), so that rows cannot leave chunks behind for each other and can
// run in parallel.
#include <gtest/gtest.h>

#include <string>

#include "CommandTable.h"
#include "SimLink.h"

namespace pkm::test {
namespace {

using F = sim::Fault;

const char* fault_name(F f) {
    switch (f) {
        case F::kSilence:
            return "Silence";
        case F::kNoReply:
            return "NoReply";
        case F::kWrongAck:
            return "WrongAck";
        case F::kMergedAck:
            return "MergedAck";
        case F::kBadChecksum:
            return "BadChecksum";
        case F::kBadStart:
            return "BadStart";
        case F::kBadEnd:
            return "BadEnd";
        case F::kShortReply:
            return "ShortReply";
        case F::kLongReply:
            return "LongReply";
        case F::kOverlong:
            return "Overlong";
        case F::kHangUp:
            return "HangUp";
        default:
            return "Other";
    }
}

struct Row {
    const Command* command;
    F fault;
    uint8_t result;
    bool accepted;       // the reply is accepted: final acknowledgement, outputs
    uint32_t reply_len;  // of the accepted reply
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.command->name << "/" << fault_name(r.fault);
}

// The expected outcome, from the command's kind and reply lengths.
Row expect(const Command& c, F fault) {
    Row r{&c, fault, 0, false, 0};
    const uint8_t receive_failure = c.passes_failures() ? 4 : 6;
    switch (fault) {
        case F::kSilence:
        case F::kNoReply:
            r.result = receive_failure;
            break;
        case F::kHangUp:
            r.result = c.passes_failures() ? 2 : 6;
            break;
        case F::kWrongAck:
            r.result = c.wrong_ack();
            break;
        case F::kMergedAck:
            r.result = 6;
            break;
        case F::kBadChecksum:
        case F::kBadStart:
        case F::kBadEnd:
            r.result = c.malformed();
            break;
        case F::kShortReply:
        case F::kLongReply:
        case F::kOverlong: {
            const uint32_t len = fault == F::kShortReply  ? c.reply_len - 1
                                 : fault == F::kLongReply ? c.reply_len + 1
                                                          : 96;  // 100 bytes, cut to 96
            if (fault == F::kOverlong && c.accepts(len)) {
                r.result = c.malformed();  // cut off before its end byte
            } else if (c.accepts(len)) {
                r.accepted = true;
                r.reply_len = len;
            } else {
                r.result = 6;
            }
            break;
        }
        default:
            ADD_FAILURE() << "no expectation";
    }
    return r;
}

std::vector<Row> rows() {
    std::vector<Row> out;
    // Faults that cost a receive time-out (1 s) or end the link: one command
    // of each kind.
    for (const char* name : {"resetdv", "sleepdv", "getdvver", "changepwd"}) {
        out.push_back(expect(command(name), F::kSilence));
        out.push_back(expect(command(name), F::kHangUp));
    }
    for (const char* name : {"getdvstate", "getcardtype"}) {
        out.push_back(expect(command(name), F::kNoReply));
    }
    for (const Command& c : commands()) {
        out.push_back(expect(c, F::kWrongAck));
        if (!c.has_reply()) continue;
        for (F f : {F::kMergedAck, F::kBadChecksum, F::kShortReply, F::kLongReply, F::kOverlong}) {
            out.push_back(expect(c, f));
        }
    }
    // The other two malformations, once per kind with a reply.
    for (const char* name : {"logondv", "writecard"}) {
        out.push_back(expect(command(name), F::kBadStart));
        out.push_back(expect(command(name), F::kBadEnd));
    }
    return out;
}

class Faults : public SimLink, public ::testing::WithParamInterface<Row> {};

TEST_P(Faults, Result) {
    const Row& r = GetParam();
    const Command& c = *r.command;
    if (c.prepare) {
        c.prepare();
        settle(sim().requests_handled());
    }
    const std::size_t acks_before = sim().acks_received();
    const std::size_t n = sim().requests_handled() + 1;
    sim().inject(r.fault);

    Outputs out;
    EXPECT_EQ(c.call(out), r.result);

    if (r.fault == F::kHangUp) {
        EXPECT_TRUE(out.untouched());
        return;
    }
    settle(n);
    EXPECT_EQ(sim().acks_received() - acks_before, r.accepted ? 1u : 0u) << "final acknowledgement";
    if (!r.accepted) {
        EXPECT_TRUE(out.untouched()) << "outputs written on failure";
        return;
    }
    // Accepted replies of unusual length: what the command made of them.
    if (std::string(c.name) == "readcard") {
        EXPECT_EQ(out.len, static_cast<int32_t>(r.reply_len) - 6);
    } else if (std::string(c.name) == "getdvstate") {
        EXPECT_EQ(r.reply_len, 6u);
        EXPECT_EQ(out.state, 0) << "a status-only reply carries no state";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.command->name) + "_" +
                                    fault_name(info.param.fault);
                         });

// Status values of the reader: returned as they come by the status-returning
// commands, after the acknowledgement; refused by the checking ones with 255
// and no acknowledgement.
class Status : public SimLink {};

TEST_F(Status, ReaderRefusalsFromTheModel) {
    Outputs out;
    struct Row {
        const char* what;
        uint8_t result;
        bool acknowledged;
        uint8_t (*call)(Outputs&);
    };
    const Row rows[] = {
        {"changedvpwd, wrong old password", sim::kStatusWrongPassword, true,
         [](Outputs&) { return Pelk_232_changedvpwd(kNewKey.data(), kNewPassword.data()); }},
        {"changepwd, wrong old key", sim::kStatusAuthFailed, true,
         [](Outputs&) { return Pelk_232_changepwd(4, 0, kNewKey.data(), kNewKey.data()); }},
        {"writecard, wrong key", sim::kStatusAuthFailed, true,
         [](Outputs&) {
             return Pelk_232_writecard(4, 1, 0, 0, kNewKey.data(), 16, write_data16().data());
         }},
        {"logondv, wrong password", 255, false,
         [](Outputs&) { return Pelk_232_logondv(kNewKey.data()); }},
        {"initdvpwd without log-on", 255, false,
         [](Outputs&) { return Pelk_232_initdvpwd(kNewKey.data()); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::size_t acks = sim().acks_received();
        const std::size_t n = sim().requests_handled() + 1;
        EXPECT_EQ(r.call(out), r.result);
        settle(n);
        EXPECT_EQ(sim().acks_received() - acks, r.acknowledged ? 1u : 0u);
    }
    EXPECT_EQ(sim().password(), kZeroKey);
}

TEST_F(Status, ReadRefusedStillReportsTheReplysDataCount) {
    Outputs out;
    EXPECT_EQ(Pelk_232_readcard(4, 1, 0, 0, kNewKey.data(), &out.len, out.data.data()),
              sim::kStatusAuthFailed);
    EXPECT_EQ(out.len, 0) << "a status-only reply carries no data";
    EXPECT_EQ(out.data[0], Outputs::kMark);
    settle(1);
    EXPECT_EQ(sim().acks_received(), 1u);
}

TEST_F(Status, NoCardRefusesCardCommandsWithoutOutputs) {
    sim().set_card_present(false);
    Outputs out;
    EXPECT_EQ(Pelk_232_getcardtype(0, &out.type, out.info), sim::kStatusNoCard);
    EXPECT_EQ(Pelk_232_readcard(4, 1, 0, 0, kFactoryKey.data(), &out.len, out.data.data()),
              sim::kStatusNoCard);
    EXPECT_EQ(out.len, 0);
    out.len = Outputs::kWanted;
    EXPECT_TRUE(out.untouched());
}

// Replies the model does not give, sent by hand: any status value passes
// through, and what the version, state and card type functions store for a
// reply without data.
TEST_F(Status, HandMadeReplies) {
    const Bytes ack = {protocol::kAck};
    {
        SCOPED_TRACE("changedvpwd, status 5");
        HandAnswer a(sim(), {ack, reply(0x06, 5)});
        EXPECT_EQ(Pelk_232_changedvpwd(kZeroKey.data(), kNewPassword.data()), 5);
    }
    settle(1);
    EXPECT_EQ(sim().acks_received(), 1u);
    {
        SCOPED_TRACE("logondv, status 1");
        HandAnswer a(sim(), {ack, reply(0x05, 1)});
        EXPECT_EQ(Pelk_232_logondv(kZeroKey.data()), 255);
    }
    {
        SCOPED_TRACE("getdvver, 9 bytes, status 3");
        Outputs out;
        HandAnswer a(sim(), {ack, reply(0x01, 3, {7, 8, 9})});
        EXPECT_EQ(Pelk_232_getdvver(out.version), 255);
        EXPECT_TRUE(out.untouched());
    }
    settle(3);
    EXPECT_EQ(sim().acks_received(), 1u) << "acknowledged a refused reply";
    {
        SCOPED_TRACE("getdvver, 6 bytes, status 0");
        Outputs out;
        HandAnswer a(sim(), {ack, reply(0x01, 0)});
        EXPECT_EQ(Pelk_232_getdvver(out.version), 0);
        EXPECT_EQ(Bytes(out.version, out.version + 3), Bytes({0, 0, 0}));
    }
    {
        SCOPED_TRACE("getdvstate, 6 bytes, status 0");
        Outputs out;
        HandAnswer a(sim(), {ack, reply(0x02, 0)});
        EXPECT_EQ(Pelk_232_getdvstate(&out.state), 0);
        EXPECT_EQ(out.state, 0);
    }
    {
        SCOPED_TRACE("getcardtype, 6 bytes, status 0");
        Outputs out;
        HandAnswer a(sim(), {ack, reply(0x08, 0)});
        EXPECT_EQ(Pelk_232_getcardtype(0, &out.type, out.info), 0);
        EXPECT_TRUE(out.untouched());
    }
    {
        SCOPED_TRACE("getcardtype, 15 bytes, status 0x21: not examined");
        Outputs out;
        HandAnswer a(sim(), {ack, reply(0x08, 0x21, {0x44, 1, 2, 3, 4, 5, 6, 7, 8})});
        EXPECT_EQ(Pelk_232_getcardtype(0, &out.type, out.info), 0);
        EXPECT_EQ(out.type, 0x44);
        EXPECT_EQ(Bytes(out.info, out.info + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    }
    {
        SCOPED_TRACE("readcard, 90 data bytes, status 0x30");
        Outputs out;
        Bytes data(90);
        for (int i = 0; i < 90; ++i) data[i] = static_cast<uint8_t>(i + 1);
        HandAnswer a(sim(), {ack, reply(0x24, 0x30, data)});
        EXPECT_EQ(Pelk_232_readcard(4, 1, 0, 0, kFactoryKey.data(), &out.len, out.data.data()),
                  0x30);
        EXPECT_EQ(out.len, 90);
        EXPECT_EQ(out.data, data);
    }
    settle(8);
    EXPECT_EQ(sim().acks_received(), 6u);
}

// A reply that comes after its exchange gave up waits in the link; the next
// exchange drops it before its request and gets its own answer.
TEST_F(Status, LateReplyIsDroppedByTheNextExchange) {
    Outputs out;
    sim().inject(F::kLateReply);
    EXPECT_EQ(Pelk_232_getdvver(out.version), 6);
    settle(1);  // the late reply has been sent
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(Pelk_232_getdvstate(&out.state), 0);
    EXPECT_EQ(out.state, 0x01);
    settle(2);
    EXPECT_EQ(sim().acks_received(), 1u) << "only the state reply is acknowledged";
    const Bytes got = sim().received();
    EXPECT_EQ(got, cat({{0x02, 0x01, 0x00, 0xC4, 0x03}, {0x02, 0x02, 0x00, 0x91, 0x03}, {0x55}}));

    // A status-returning command passes the missing reply's time-out on.
    sim().inject(F::kLateReply);
    Pelk_232_closecom();
    ASSERT_EQ(Pelk_232_opencom(kPort), 0);
    EXPECT_EQ(Pelk_232_changedvpwd(kZeroKey.data(), kNewPassword.data()), 4);
}

// A lost device: every later call gives the line failure at once (it does
// not wait for an answer), 2 from a command that passes failures on and 6
// from the others; never 3, which would read like a stalled line. Closing
// and opening again is the way back.
TEST_F(Status, LostDeviceGivesLineFailureToEveryLaterCall) {
    Outputs first;
    sim().inject(F::kHangUp);
    EXPECT_EQ(Pelk_232_getdvver(first.version), 6);
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        Outputs out;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(out), c.passes_failures() ? 2 : 6);
        EXPECT_LT(ms_since(t0), 200) << "waited for a reader that is gone";
        EXPECT_TRUE(out.untouched());
    }
}

}  // namespace
}  // namespace pkm::test
