// Request frames byte for byte, as the simulated reader received them.
#include <gtest/gtest.h>

#include <string>

#include "CommandTable.h"
#include "SimLink.h"

namespace pkm::test {
namespace {

class Frames : public SimLink {
protected:
    // Runs `call` and checks that exactly `expected` went out, followed by
    // at most the final acknowledgement.
    void expect_request(uint8_t (*call)(Outputs&), const Bytes& expected,
                        sim::Fault fault = sim::Fault::kNone) {
        settle(sim().requests_handled());
        sim().clear_received();
        const std::size_t n = sim().requests_handled() + 1;
        if (fault != sim::Fault::kNone) sim().inject(fault);
        Outputs out;
        call(out);
        settle(n);
        const Bytes got = sim().received();
        ASSERT_GE(got.size(), expected.size());
        EXPECT_EQ(Bytes(got.begin(), got.begin() + expected.size()), expected);
        const Bytes rest(got.begin() + expected.size(), got.end());
        EXPECT_TRUE(rest.empty() || rest == Bytes{protocol::kAck}) << rest.size() << " more bytes";
        if (fault != sim::Fault::kNone) {
            // A wrong acknowledgement byte is noise: the request still owes
            // its acknowledgement, which the next requests' would settle. A
            // link opened again owes nothing.
            Pelk_232_closecom();
            ASSERT_EQ(Pelk_232_opencom(kPort), 0);
        }
    }
};

TEST_F(Frames, EveryCommandSendsItsFrame) {
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        // Bytes sent by the preparation do not disturb the comparison, because expect_request
        // clears the record before its own call.
        if (c.prepare) c.prepare();
        expect_request(c.call, c.request);
    }
}

// The bytes run from 0xC0 to 0xEF without a repeat, so a shifted or cut payload shows up. Being
// static, the buffer can be used by lambdas without captures, and two calls give iterators into
// the same object.
const Bytes& data48() {
    static const Bytes d = [] {
        Bytes b(48);
        for (int i = 0; i < 48; ++i) b[i] = static_cast<uint8_t>(0xC0 ^ i);
        return b;
    }();
    return d;
}

// Argument bytes: low bytes only, inverted sleep flag, address quotient and
// remainder, masked keys with the checksum over the masked bytes.
TEST_F(Frames, ArgumentBytes) {
    using F = sim::Fault;
    struct Row {
        const char* what;
        F fault;  // a wrong acknowledgement spares the light-and-beep wait
        uint8_t (*call)(Outputs&);
        Bytes expected;
    };
    const Row rows[] = {
        {"lightbeep(1,2,1)",
         F::kWrongAck,
         [](Outputs&) { return Pelk_232_lightbeepdv(1, 2, 1); },
         {0x02, 0x03, 0x03, 0x01, 0x02, 0x01, 0xA2, 0x03}},
        {"lightbeep low bytes", F::kWrongAck,
         [](Outputs&) { return Pelk_232_lightbeepdv(-7, 257, -255); }, frame(0x03, {1, 1, 1})},
        {"lightbeep flag 0", F::kWrongAck,
         [](Outputs&) { return Pelk_232_lightbeepdv(0, 0x1FF, 0x300); }, frame(0x03, {0, 0xFF, 0})},
        {"sleep(0)",
         F::kNone,
         [](Outputs&) { return Pelk_232_sleepdv(0); },
         {0x02, 0x04, 0x01, 0x01, 0x04, 0x03}},
        {"sleep(1)",
         F::kNone,
         [](Outputs&) { return Pelk_232_sleepdv(1); },
         {0x02, 0x04, 0x01, 0x00, 0x5A, 0x03}},
        {"sleep(5)",
         F::kNone,
         [](Outputs&) { return Pelk_232_sleepdv(5); },
         {0x02, 0x04, 0x01, 0x00, 0x5A, 0x03}},
        {"sleep(INT32_MIN)",
         F::kNone,
         [](Outputs&) { return Pelk_232_sleepdv(INT32_MIN); },
         {0x02, 0x04, 0x01, 0x00, 0x5A, 0x03}},
        {"logon masked", F::kNone, [](Outputs&) { return Pelk_232_logondv(kOddKey.data()); },
         frame(0x05, masked(kOddKey))},
        {"set password masked", F::kNone,
         [](Outputs&) { return Pelk_232_initdvpwd(kOddKey.data()); }, frame(0x07, masked(kOddKey))},
        {"change password masked", F::kNone,
         [](Outputs&) { return Pelk_232_changedvpwd(kOddKey.data(), kNewKey.data()); },
         frame(0x06, cat({masked(kOddKey), masked(kNewKey)}))},
        {"card type mode low byte", F::kNone,
         [](Outputs& o) { return Pelk_232_getcardtype(0x1FF, &o.type, o.info); },
         frame(0x08, {0xFF})},
        {"read, address 300", F::kNone,
         [](Outputs& o) {
             o.len = 6;
             return Pelk_232_readcard(300, 0, 10, 0, kOddKey.data(), &o.len, o.data.data());
         },
         frame(0x24, cat({{0x01, 0x2C, 0x00, 0x0A, 0x06, 0x00}, masked(kOddKey)}))},
        {"read, highest address, offset and mode low bytes", F::kNone,
         [](Outputs& o) {
             o.len = 6;
             return Pelk_232_readcard(65535, 0, 0x10A, 0x104, kOddKey.data(), &o.len, o.data.data());
         },
         frame(0x24, cat({{0xFF, 0xFF, 0x00, 0x0A, 0x06, 0x04}, masked(kOddKey)}))},
        {"read, two blocks: length byte 0", F::kNone,
         [](Outputs& o) {
             o.len = 32;
             return Pelk_232_readcard(300, 2, 0x1F3, 4, kOddKey.data(), &o.len, o.data.data());
         },
         frame(0x24, cat({{0x01, 0x2C, 0x02, 0xF3, 0x00, 0x04}, masked(kOddKey)}))},
        {"write, part of a block", F::kNone,
         [](Outputs&) {
             return Pelk_232_writecard(300, 0, 3, 0, kOddKey.data(), 5, data48().data());
         },
         frame(0x23, cat({{0x01, 0x2C, 0x00, 0x03, 0x05, 0x00},
                          masked(kOddKey),
                          Bytes(data48().begin(), data48().begin() + 5)}))},
        {"write, three blocks", F::kNone,
         [](Outputs&) {
             return Pelk_232_writecard(8, 3, 0, 4, kOddKey.data(), 48, data48().data());
         },
         frame(0x23, cat({{0x00, 0x08, 0x03, 0x00, 0x00, 0x04}, masked(kOddKey), data48()}))},
        {"change key", F::kNone,
         [](Outputs&) { return Pelk_232_changepwd(300, 0x104, kOddKey.data(), kNewKey.data()); },
         frame(0x22, cat({{0x01, 0x2C, 0x04}, masked(kOddKey), masked(kNewKey)}))},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        expect_request(r.call, r.expected, r.fault);
    }
    // The longest request: 65 bytes, length byte 60.
    const Bytes& three_blocks = rows[std::size(rows) - 2].expected;
    EXPECT_EQ(three_blocks.size(), 65u);
    EXPECT_EQ(three_blocks[2], 60);
}

// Before the link is open every command answers 1, even with arguments that
// would be refused with 7, and nothing reaches the line.
class ClosedLink : public SimLink {
protected:
    // Leaves the link closed for the test, while the simulator can still record stray bytes.
    bool open_link() override { return false; }
};

TEST_F(ClosedLink, EveryCommandAnswersOneAndSendsNothing) {
    for (const Command& c : commands()) {
        Outputs out;
        EXPECT_EQ(c.call(out), 1) << c.name;
        EXPECT_TRUE(out.untouched()) << c.name;
    }
    Outputs out;
    // The negative length has two uses: it is a bad argument that must not win over the closed
    // link, and a mark that shows the call left the variable alone.
    out.len = -1;
    EXPECT_EQ(Pelk_232_readcard(0, 4, 0, 1, kFactoryKey.data(), &out.len, out.data.data()), 1);
    EXPECT_EQ(out.len, -1);
    EXPECT_EQ(Pelk_232_writecard(0, 4, 0, 1, kFactoryKey.data(), -1, out.data.data()), 1);
    // No request is expected, so there is no count to settle on; the pause gives stray bytes time
    // to arrive before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sim().received().empty());
}

}  // namespace
}  // namespace pkm::test
