// The simulated reader, driven directly over the slave side of its
// pseudo-terminal with raw termios (no library in between).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card/model/card.h"
#include "protocol/crc.h"
#include "protocol/frame.h"
#include "sim/ReaderSim.h"

namespace {

using namespace pkm::sim;
using namespace pkm::protocol;
namespace card = pkm::card;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The key under which the tests open the sectors of a fresh card. trailer_with() fills both of its
// key fields with the same bytes, so requests keep this key after set_trailer().
constexpr Key kFactoryKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kA = 0;  // key modes
constexpr uint8_t kB = 4;

// One chunk as a single read() delivered it, with the time just after that read. Chunk borders are
// arbitrary; bursts() rebuilds the sender's grouping from the times.
struct Arrival {
    Clock::time_point at;
    Bytes bytes;
};

// Builds a complete frame in the library's buffer size. reply() goes through here as well, because
// requests and replies share one layout: start, code, length, payload, checksum, end. An empty
// payload gives 5 bytes.
Bytes request(uint8_t code, const Bytes& payload = {}) {
    uint8_t out[kBufferSize];
    const std::size_t n = build_frame(code, payload.data(), payload.size(), out);
    return Bytes(out, out + n);
}

// Any frame, also one longer than the library's buffers.
Bytes long_frame(uint8_t code, const Bytes& payload) {
    // The length travels in one byte, so the payload must stay below 256 bytes. A payload of 95
    // bytes makes a frame of 100.
    Bytes f{kStart, code, static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    // The checksum covers code, length and payload but not the start byte. It has to be computed
    // before the end byte is appended, since size() - 1 counts everything behind the start byte so
    // far.
    f.push_back(crc8(f.data() + 1, f.size() - 1));
    f.push_back(kEnd);
    return f;
}

// A reply frame: status first, then data.
Bytes reply(uint8_t code, uint8_t status, const Bytes& data = {}) {
    // Status and data together form the payload, so a status-only reply is 6 bytes and each data
    // byte adds one: the version reply with {1, 2, 3} has 9. The lengths passed to transact()
    // follow from this.
    Bytes payload{status};
    payload.insert(payload.end(), data.begin(), data.end());
    return request(code, payload);
}

// Keys and passwords go into a request in the form mask_key() gives them, not as plain bytes.
// Expected card memory, by contrast, is compared with the plain key.
Bytes masked(const Key& k) {
    Bytes out(kKeySize);
    mask_key(k.data(), out.data());
    return out;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Common head of read and write requests: 6 field bytes, then the 6-byte masked key, then the
// write data if there is any. The block number goes high byte first, so 300 becomes 1, 44. Only
// len % 16 is sent: 3 stays 3, while 16 and 48 both become 0, and the block count then tells how
// much is meant.
Bytes card_payload(int block, int blocks, int offset, int len, uint8_t mode, const Key& key,
                   const Bytes& data = {}) {
    Bytes p{static_cast<uint8_t>(block / 256), static_cast<uint8_t>(block % 256),
            static_cast<uint8_t>(blocks), static_cast<uint8_t>(offset),
            static_cast<uint8_t>(len % 16), mode};
    return cat(cat(p, masked(key)), data);
}

// A block count of 0 asks for `len` bytes of one block from `offset` on; 1 to 3 ask for whole
// blocks. No argument is checked here, so that tests can also build requests the reader must
// refuse.
Bytes read_req(int block, int blocks, int offset, int len, uint8_t mode, const Key& key) {
    return request(kCmdReadCard, card_payload(block, blocks, offset, len, mode, key));
}

// The length field is derived from the data, so a mismatch between block count and data can still
// be built: 2 blocks with 16 bytes of data is one of the refused cases.
Bytes write_req(int block, int blocks, int offset, uint8_t mode, const Key& key, const Bytes& data) {
    return request(kCmdWriteCard,
                   card_payload(block, blocks, offset, static_cast<int>(data.size()), mode, key, data));
}

// Block number and key mode take 3 bytes and the two masked keys 12, a payload of 15. The mode
// names both the key that authenticates and the key that gets replaced.
Bytes change_key_req(int block, uint8_t mode, const Key& old_key, const Key& new_key) {
    Bytes p{static_cast<uint8_t>(block / 256), static_cast<uint8_t>(block % 256), mode};
    return request(kCmdChangeKey, cat(cat(p, masked(old_key)), masked(new_key)));
}

// Test data whose bytes all differ within 256 positions, because 7 and 256 share no factor.
// Shifted, swapped or repeated bytes therefore show up in a comparison. pattern(16, 1) starts 1,
// 8, 15.
Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// Groups arrivals into bursts: a pause of `split` or more starts a new one.
std::vector<Bytes> bursts(const std::vector<Arrival>& in, milliseconds split = milliseconds(10)) {
    std::vector<Bytes> out;
    // Holds the time of the previous arrival, so the pause is measured between neighbours and not
    // from the start of a burst. The initial value is not used: out.empty() is tested first and
    // opens the first burst.
    Clock::time_point last{};
    for (const Arrival& a : in) {
        if (out.empty() || a.at - last >= split) out.emplace_back();
        out.back().insert(out.back().end(), a.bytes.begin(), a.bytes.end());
        last = a.at;
    }
    return out;
}

Bytes flat(const std::vector<Arrival>& in) {
    Bytes out;
    for (const Arrival& a : in) out.insert(out.end(), a.bytes.begin(), a.bytes.end());
    return out;
}

// Positive when b is later than a; fractions of a millisecond are kept.
double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Gives each test a running simulator and an open descriptor on the slave side of its
// pseudo-terminal. The helpers build on one another: status_of() and read_block() use transact(),
// which uses send(), read_for() and bursts().
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { restart(Options{}); }

    // Closes our side before the simulator is destroyed. It can run twice without harm, which
    // restart() relies on: fd_ is set to -1 after closing, and resetting an empty pointer does
    // nothing.
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        sim.reset();
    }

    // Also called in the middle of a test, to change the options or to get a new line after a
    // hang-up. Card, counters and recorded bytes then start afresh with the new Simulator.
    void restart(Options options) {
        TearDown();
        sim = std::make_unique<Simulator>(options);
        ASSERT_TRUE(sim->start());
        ASSERT_FALSE(sim->device().empty());
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        fd_ = ::open(sim->device().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd_, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(fd_, &tio), 0);
        // Without raw mode the terminal layer could echo bytes back, translate some of them or
        // hold input until a line ends, and binary frames would not arrive as sent.
        cfmakeraw(&tio);
        // A read() returns as soon as one byte is there, with no timer of its own. read_for()
        // polls first and so controls the waiting itself.
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &tio), 0);
    }

    // write() may take only part of the data, so the loop goes on from where it stopped. An empty
    // frame sends nothing, which the resynchronisation test uses to run transact() on a request
    // already sent.
    void send(const Bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<std::size_t>(n);
        }
    }

    // Reads until `want` bytes came or `timeout_ms` passed.
    std::vector<Arrival> read_for(std::size_t want, int timeout_ms) {
        std::vector<Arrival> out;
        std::size_t got = 0;
        const auto deadline = Clock::now() + milliseconds(timeout_ms);
        while (got < want) {
            // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait before the
            // deadline.
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // Neither a timeout nor an interrupted poll ends the loop here; the deadline check at
            // its top decides.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            // Woken without readable data, for example by a hang-up: nothing more can be expected,
            // so what has come so far is returned.
            if (!(p.revents & POLLIN)) break;
            uint8_t buf[256];
            // Takes no more than is still wanted. Surplus bytes stay in the line for the next
            // call, where an unexpected extra byte makes a later comparison fail.
            const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, want - got));
            if (n <= 0) break;
            out.push_back({Clock::now(), Bytes(buf, buf + n)});
            got += static_cast<std::size_t>(n);
        }
        return out;
    }

    // Expects silence: as SIZE_MAX bytes do not arrive, it watches for the whole time unless the
    // line fails. Whatever did come is returned and thereby removed from the line.
    Bytes quiet_for(int ms) { return flat(read_for(SIZE_MAX, ms)); }

    // Sends a request, expects the acknowledgement alone and then a reply of
    // `len` bytes in one burst; answers it with an acknowledgement.
    Bytes transact(const Bytes& frame, std::size_t len) {
        send(frame);
        // Waits for the acknowledgement byte plus `len`, up to 3 s. `len` has to match the
        // expected reply: too small leaves the rest in the line, too large costs the full timeout.
        const auto b = bursts(read_for(1 + len, 3000));
        EXPECT_EQ(b.size(), 2u);
        // An ASSERT cannot be used in a function that returns a value, so after the failed
        // expectation the last burst, or nothing, goes back to the caller. No acknowledgement is
        // sent in that case.
        if (b.size() != 2) return b.empty() ? Bytes{} : b.back();
        EXPECT_EQ(b[0], Bytes{kAck});
        send({kAck});
        return b[1];
    }

    // Suits refusals and commands whose reply is a status alone. If data is expected with the
    // status, pass the full length, such as 22 for one block. 0xEE marks a reply too short to hold
    // a status.
    uint8_t status_of(const Bytes& frame, std::size_t len = kMinReply) {
        const Bytes r = transact(frame, len);
        return r.size() > kStatusOffset ? r[kStatusOffset] : 0xEE;
    }

    // Strips the 4 bytes before the data (start, code, length, status) and the 2 after it
    // (checksum, end), which leaves 16 of 22. A refusal has only 6 bytes, so the result is empty
    // after the read timeout has run out.
    Bytes read_block(int block, uint8_t mode = kA, const Key& key = kFactoryKey) {
        const Bytes r = transact(read_req(block, 1, 0, 16, mode, key), 22);
        return r.size() == 22 ? Bytes(r.begin() + 4, r.end() - 2) : Bytes{};
    }

    std::unique_ptr<Simulator> sim;
    // Slave side of the pseudo-terminal, owned by the fixture; -1 while closed.
    int fd_ = -1;
};

// ---------------------------------------------------------------- replies

struct ReplyCase {
    const char* name;
    Bytes request;
    Bytes reply;  // the whole frame expected
};

TEST_F(SimTest, EveryCommandWithReplyAnswersWithItsFrameAndLength) {
    // Expected card type data: SAK, the four UID bytes, their XOR (DE ^ AD ^ BE ^ EF = 22), the
    // SAK again and the ATQA with its low byte first.
    const Bytes uid_info{0x08, 0xDE, 0xAD, 0xBE, 0xEF, 0x22, 0x08, 0x04, 0x00};
    const CardMemory fresh = fresh_card();
    const Bytes block0(fresh.begin(), fresh.begin() + 16);
    // How a fresh trailer reads back: key A as zeros, then the access bytes, then key B, which
    // these conditions leave readable.
    const Bytes trailer{0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes zeros16(16, 0);
    const Key pw{};
    // The rows run in order on one simulator and partly build on each other: setting the password
    // needs the log-on before it. Password and key changes replace a value by itself, so later
    // rows can go on using the same ones.
    const ReplyCase cases[] = {
        {"version", request(kCmdVersion), reply(kCmdVersion, 0, {1, 2, 3})},
        {"state", request(kCmdState), reply(kCmdState, 0, {0x01})},
        {"logon", request(kCmdLogon, masked(pw)), reply(kCmdLogon, 0)},
        {"set password", request(kCmdSetPassword, masked(pw)), reply(kCmdSetPassword, 0)},
        {"change password", request(kCmdChangePassword, cat(masked(pw), masked(pw))),
         reply(kCmdChangePassword, 0)},
        {"card type", request(kCmdCardType, {0x52}), reply(kCmdCardType, 0, uid_info)},
        {"read part of block 0", read_req(0, 0, 4, 3, kA, kFactoryKey),
         reply(kCmdReadCard, 0, {0x22, 0x08, 0x04})},
        {"read blocks 0, length 0 means 16", read_req(0, 0, 0, 0, kA, kFactoryKey),
         reply(kCmdReadCard, 0, block0)},
        {"read three blocks", read_req(4, 3, 0, 48, kA, kFactoryKey),
         reply(kCmdReadCard, 0, cat(cat(zeros16, zeros16), zeros16))},
        {"read trailer", read_req(7, 1, 0, 16, kA, kFactoryKey), reply(kCmdReadCard, 0, trailer)},
        {"write", write_req(1, 1, 0, kA, kFactoryKey, pattern(16, 1)), reply(kCmdWriteCard, 0)},
        {"change key", change_key_req(9, kA, kFactoryKey, kFactoryKey), reply(kCmdChangeKey, 0)},
        {"unknown command", request(0x30), reply(0x30, kStatusUnknownCommand)},
        {"version with a payload", request(kCmdVersion, {1}), reply(kCmdVersion, kStatusBadLength)},
        {"logon too short", request(kCmdLogon, {1, 2, 3}), reply(kCmdLogon, kStatusBadLength)},
        {"read card too short", request(kCmdReadCard, {0, 1}), reply(kCmdReadCard, kStatusBadLength)},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transact(c.request, c.reply.size()), c.reply);
    }
    // Waits until the simulator has counted the last request before the reply count is compared.
    // The quiet period after that shows that no row left stray bytes behind.
    EXPECT_TRUE(sim->wait_requests(std::size(cases), 2000));
    EXPECT_EQ(sim->replies_sent(), std::size(cases));
    EXPECT_EQ(quiet_for(50), Bytes{});
}

TEST_F(SimTest, CommandsWithoutReplyGetTheAcknowledgementOnly) {
    // The two sleep requests differ in payload length. Neither gets a status reply: a command that
    // has no reply does not report a length either.
    const Bytes frames[] = {request(kCmdReset), request(kCmdLightBeep, {1, 2, 1}),
                            request(kCmdSleep, {1}), request(kCmdSleep, {1, 2, 3})};
    for (const Bytes& f : frames) {
        send(f);
        EXPECT_EQ(flat(read_for(1, 2000)), Bytes{kAck});
        EXPECT_EQ(quiet_for(80), Bytes{});  // well past the 30 ms gap
    }
    EXPECT_EQ(sim->requests_handled(), std::size(frames));
    EXPECT_EQ(sim->replies_sent(), 0u);
}

// ---------------------------------------------------------------- timing

TEST_F(SimTest, AcknowledgementIsItsOwnBurstAndTheGapFollowsIt) {
    struct Case {
        unsigned configured;
        double at_least;  // measured, with room for a late wake-up of ours
    } cases[] = {{40, 20.0}, {0, 10.0} /* raised to 21 */};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        // The gap can be changed while the simulator runs and applies to the request sent next.
        sim->set_gap_ms(c.configured);
        send(read_req(4, 3, 0, 48, kA, kFactoryKey));
        // One acknowledgement byte plus a reply of 54: 6 bytes of frame and status around 48 bytes
        // of data.
        const auto got = read_for(1 + 54, 3000);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].bytes, Bytes{kAck});
        const auto b = bursts(got);
        ASSERT_EQ(b.size(), 2u);
        EXPECT_EQ(b[1].size(), 54u);
        // The reply came in one burst: its first byte follows the gap.
        ASSERT_GE(got.size(), 2u);
        EXPECT_GE(ms_between(got[0].at, got[1].at), c.at_least);
    }
}

TEST_F(SimTest, PacedRepliesTakeTheirWireTime) {
    // Pacing spreads the reply over time, so read_for() sees many small arrivals instead of one
    // block.
    sim->set_paced(true);
    // Wide margins, so that a thread descheduled on a loaded machine neither
    // splits the paced burst nor merges it with the acknowledgement.
    sim->set_gap_ms(60);
    send(read_req(4, 3, 0, 48, kA, kFactoryKey));
    const auto got = read_for(1 + 54, 3000);
    ASSERT_GE(got.size(), 2u);
    // The split of 25 ms lies between the two pauses to be told apart: about half a millisecond
    // between paced bytes and 60 ms after the acknowledgement.
    EXPECT_EQ(bursts(got, milliseconds(25)).size(), 2u);  // still ack, pause, one reply burst
    EXPECT_EQ(flat(got), cat({kAck}, reply(kCmdReadCard, 0, Bytes(48, 0))));
    // 54 bytes at about 0.52 ms each: 28 ms from first to last byte.
    EXPECT_GE(ms_between(got[1].at, got.back().at), 20.0);
}

// ---------------------------------------------------------------- card

TEST_F(SimTest, WrittenDataReadsBack) {
    // Three blocks' worth, the most one request may carry. Blocks 8 to 10 are the data blocks of
    // sector 2; its trailer, block 11, stays untouched.
    const Bytes three = pattern(48, 0x40);
    EXPECT_EQ(status_of(write_req(8, 3, 0, kA, kFactoryKey, three)), kStatusOk);
    EXPECT_EQ(transact(read_req(8, 3, 0, 48, kA, kFactoryKey), 54), reply(kCmdReadCard, 0, three));

    // Part of one block: only those bytes change.
    EXPECT_EQ(status_of(write_req(9, 0, 5, kA, kFactoryKey, {0xA1, 0xA2, 0xA3})), kStatusOk);
    // Block 9 is the second of the three, so it holds bytes 16 to 31 of the pattern. The three
    // written bytes replace its offsets 5 to 7.
    Bytes expect(three.begin() + 16, three.begin() + 32);
    expect[5] = 0xA1, expect[6] = 0xA2, expect[7] = 0xA3;
    EXPECT_EQ(read_block(9), expect);
    // Reads offsets 4 to 8: the three changed bytes with one unchanged neighbour on each side. The
    // reply has 6 + 5 = 11 bytes.
    EXPECT_EQ(transact(read_req(9, 0, 4, 5, kA, kFactoryKey), 11),
              reply(kCmdReadCard, 0, Bytes(expect.begin() + 4, expect.begin() + 9)));

    // Looks at the card memory itself, so that an error made alike in writing and reading would
    // not cancel out.
    const CardMemory card = sim->card();
    EXPECT_TRUE(std::equal(three.begin(), three.begin() + 16, card.begin() + 8 * 16));
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), card.begin() + 9 * 16));
}

// A write fault acts on the Nth write the card takes (refused ones do not
// count), once: a torn write is answered as done but keeps the old bytes
// or leaves garbage in the first data block, a torn trailer keeps its old
// bytes, and a removal takes the card away after the write.
TEST_F(SimTest, WriteFaultsActOnTheNthWriteOnce) {
    const CardMemory before = sim->card();
    const Key wrong = {1, 2, 3, 4, 5, 6};
    sim->inject_write_fault(WriteFault::kTornOld, 2);
    EXPECT_EQ(status_of(write_req(4, 1, 0, kA, kFactoryKey, pattern(16, 1))), kStatusOk);  // 1st
    EXPECT_EQ(status_of(write_req(5, 1, 0, kA, wrong, pattern(16, 2))), kStatusAuthFailed);  // not counted
    EXPECT_EQ(status_of(write_req(5, 1, 0, kA, kFactoryKey, pattern(16, 2))), kStatusOk);  // 2nd: torn
    EXPECT_EQ(read_block(4), pattern(16, 1));
    EXPECT_EQ(read_block(5), Bytes(before.begin() + 5 * 16, before.begin() + 6 * 16));
    EXPECT_EQ(status_of(write_req(5, 1, 0, kA, kFactoryKey, pattern(16, 2))), kStatusOk);  // once only
    EXPECT_EQ(read_block(5), pattern(16, 2));
    EXPECT_EQ(sim->card_writes(), 3u);

    sim->inject_write_fault(WriteFault::kTornGarbage, 1);
    EXPECT_EQ(status_of(write_req(8, 3, 0, kA, kFactoryKey, pattern(48, 7))), kStatusOk);
    const Bytes first = read_block(8);
    EXPECT_NE(first, pattern(16, 7));
    EXPECT_NE(first, Bytes(16, 0));
    EXPECT_EQ(read_block(9), Bytes(16, 0));  // the rest keep their old bytes
    // A torn trailer keeps its old bytes (key A shows as zeros when read).
    sim->inject_write_fault(WriteFault::kTornGarbage, 1);
    Bytes t = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFF, 0x07, 0x80, 0x69, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    EXPECT_EQ(status_of(write_req(7, 1, 0, kA, kFactoryKey, t)), kStatusOk);
    EXPECT_TRUE(std::equal(before.begin() + 7 * 16, before.begin() + 8 * 16, sim->card().begin() + 7 * 16));
    // So does a torn change of one key.
    sim->inject_write_fault(WriteFault::kTornOld, 1);
    EXPECT_EQ(status_of(change_key_req(7, kA, kFactoryKey, wrong)), kStatusOk);
    EXPECT_TRUE(std::equal(before.begin() + 7 * 16, before.begin() + 8 * 16, sim->card().begin() + 7 * 16));

    sim->inject_write_fault(WriteFault::kRemoveCard, 1);
    EXPECT_EQ(status_of(write_req(4, 1, 0, kA, kFactoryKey, pattern(16, 3))), kStatusOk);
    EXPECT_EQ(status_of(read_req(4, 1, 0, 16, kA, kFactoryKey)), kStatusNoCard);
    sim->set_card_present(true);
    EXPECT_EQ(read_block(4), pattern(16, 3));
}

TEST_F(SimTest, WrongKeyIsRefusedAndChangesNothing) {
    const Key wrong{1, 2, 3, 4, 5, 6};
    // Comparing the whole memory also catches a refused command that wrote to some other block.
    const CardMemory before = sim->card();
    EXPECT_EQ(transact(read_req(4, 1, 0, 16, kA, wrong), 6), reply(kCmdReadCard, kStatusAuthFailed));
    EXPECT_EQ(status_of(write_req(4, 1, 0, kB, wrong, pattern(16, 9))), kStatusAuthFailed);
    EXPECT_EQ(status_of(change_key_req(4, kA, wrong, wrong)), kStatusAuthFailed);
    EXPECT_EQ(sim->card(), before);
}

// Trailer with keys FF.. and the given conditions (data blocks 0..2, trailer).
Bytes trailer_with(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3) {
    Bytes t(16, 0xFF);
    pkm::card::encode_access_bits({{c0, c1, c2, c3}}, t.data());
    t[9] = 0x69;
    return t;
}

// Puts a trailer straight into the card memory, past keys and access conditions, and leaves the
// other blocks as they are. The position holds for sectors of four blocks only: sector 5 has its
// trailer in block 23, at byte 368.
void set_trailer(Simulator& sim, int sector, const Bytes& trailer) {
    CardMemory card = sim.card();
    std::copy(trailer.begin(), trailer.end(), card.begin() + (sector * 4 + 3) * 16);
    sim.set_card(card);
}

TEST_F(SimTest, ChangedKeyOpensTheSectorAndTheOldOneNoLonger) {
    const Key key_a{0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    const Key key_b{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    // Sector 3 as from the factory: key A changes key A.
    EXPECT_EQ(status_of(change_key_req(13, kA, kFactoryKey, key_a)), kStatusOk);
    // The same sector is addressed through another block than the one in the change request: the
    // key belongs to the sector, not to the block named.
    EXPECT_EQ(status_of(read_req(14, 1, 0, 16, kA, kFactoryKey)), kStatusAuthFailed);
    EXPECT_EQ(status_of(write_req(14, 1, 0, kA, key_a, pattern(16, 3))), kStatusOk);
    EXPECT_EQ(read_block(14, kA, key_a), pattern(16, 3));
    // There key B is readable, so no key: it cannot change itself.
    EXPECT_EQ(status_of(change_key_req(12, kB, kFactoryKey, key_b)), kStatusAuthFailed);
    // Sector 4 with key B in charge (trailer condition 011): key B changes key B.
    set_trailer(*sim, 4, trailer_with(0, 0, 0, 3));
    EXPECT_EQ(status_of(change_key_req(17, kB, kFactoryKey, key_b)), kStatusOk);
    // Only the new key B opens the sector from here on, as the next read shows.
    EXPECT_EQ(status_of(read_req(17, 1, 0, 16, kB, kFactoryKey)), kStatusAuthFailed);
    EXPECT_EQ(read_block(17, kB, key_b), Bytes(16, 0));
    // ... and key A may not change itself there.
    EXPECT_EQ(status_of(change_key_req(17, kA, kFactoryKey, key_a)), kStatusNotAllowed);
    // Other sectors keep the factory key.
    EXPECT_EQ(read_block(20, kA, kFactoryKey), Bytes(16, 0));

    // The trailers hold the new keys; key A never reads back, key B only
    // where it is readable.
    const CardMemory card = sim->card();
    // Key A fills bytes 0 to 5 of a trailer and key B bytes 10 to 15. Blocks 15 and 19 are the
    // trailers of sectors 3 and 4.
    EXPECT_TRUE(std::equal(key_a.begin(), key_a.end(), card.begin() + 15 * 16));
    EXPECT_TRUE(std::equal(key_b.begin(), key_b.end(), card.begin() + 19 * 16 + 10));
    Bytes trailer = read_block(15, kA, key_a);
    ASSERT_EQ(trailer.size(), 16u);
    EXPECT_EQ(Bytes(trailer.begin(), trailer.begin() + 6), Bytes(6, 0));
    EXPECT_EQ(Bytes(trailer.begin() + 10, trailer.end()), Bytes(6, 0xFF));
    // In sector 4 neither key reads back: under condition 011 key B comes as zeros too, unlike the
    // FF bytes read from sector 3.
    trailer = read_block(19, kB, key_b);
    ASSERT_EQ(trailer.size(), 16u);
    EXPECT_EQ(Bytes(trailer.begin() + 6, trailer.begin() + 10), Bytes({0x7F, 0x07, 0x88, 0x69}));
    EXPECT_EQ(Bytes(trailer.begin() + 10, trailer.end()), Bytes(6, 0));
}

// Covers both reasons for a refusal: kStatusAuthFailed when the key does not count as one or the
// access bits are invalid, kStatusNotAllowed when the key is accepted but the conditions forbid
// the operation.
TEST_F(SimTest, AccessBitsDecideEveryReadAndWrite) {
    // Sector 5 (blocks 20..23), keys FF.., each case its own conditions.
    struct Case {
        const char* name;
        Bytes trailer;
        Bytes frame;
        uint8_t status;
    };
    const Key f = kFactoryKey;
    const Bytes data = pattern(16, 7);
    // Each row pairs a trailer with one request. Blocks 20 to 22 follow the first three conditions
    // and block 23 the fourth. In the row with a range of blocks only block 21 is closed, and that
    // refuses the whole read.
    const Case cases[] = {
        {"000 read by B (key B a key)", trailer_with(0, 0, 0, 3), read_req(20, 1, 0, 16, kB, f), 0},
        {"010 write never", trailer_with(2, 0, 0, 1), write_req(20, 1, 0, kA, f, data),
         kStatusNotAllowed},
        {"100 write by A refused", trailer_with(4, 0, 0, 3), write_req(20, 1, 0, kA, f, data),
         kStatusNotAllowed},
        {"100 write by B", trailer_with(4, 0, 0, 3), write_req(20, 1, 0, kB, f, data), 0},
        {"011 read by A refused", trailer_with(3, 0, 0, 3), read_req(20, 1, 0, 16, kA, f),
         kStatusNotAllowed},
        {"011 read by B", trailer_with(3, 0, 0, 3), read_req(20, 1, 0, 16, kB, f), 0},
        {"111 read never", trailer_with(7, 0, 0, 3), read_req(20, 1, 0, 16, kB, f),
         kStatusNotAllowed},
        {"111 in a range of blocks", trailer_with(0, 7, 0, 1), read_req(20, 3, 0, 48, kA, f),
         kStatusNotAllowed},
        {"part of a block, forbidden", trailer_with(2, 0, 0, 1), write_req(20, 0, 3, kA, f, {1, 2}),
         kStatusNotAllowed},
        {"key B readable: no key", trailer_with(0, 0, 0, 1), read_req(20, 1, 0, 16, kB, f),
         kStatusAuthFailed},
        {"invalid access bits: blocked", Bytes(16, 0xFF), read_req(20, 1, 0, 16, kA, f),
         kStatusAuthFailed},
        // Trailer parts: 011 lets key B write the keys and bits, not key A.
        {"trailer by A, bits changed", trailer_with(0, 0, 0, 3),
         write_req(23, 1, 0, kA, f, trailer_with(0, 0, 0, 1)), kStatusNotAllowed},
        {"trailer by A, as it is", trailer_with(0, 0, 0, 3),
         write_req(23, 1, 0, kA, f, trailer_with(0, 0, 0, 3)), 0},
        {"trailer by B, bits changed", trailer_with(0, 0, 0, 3),
         write_req(23, 1, 0, kB, f, trailer_with(0, 0, 0, 1)), 0},
        {"frozen bits, keys change", trailer_with(0, 0, 0, 0),
         write_req(23, 0, 0, kA, f, {1, 2, 3, 4, 5, 6}), 0},
        {"frozen bits may not change", trailer_with(0, 0, 0, 0),
         write_req(23, 0, 6, kA, f, {0xFF, 0x07, 0x80}), kStatusNotAllowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each row, because some rows write the trailer and change its keys or bits.
        // Data written to block 20 by an earlier row stays, which is why the snapshot is taken
        // after this.
        set_trailer(*sim, 5, c.trailer);
        const CardMemory before = sim->card();
        // Only a successful read brings data. Byte 5 of the frame is its block count, so 1 block
        // gives 6 + 16 = 22 bytes, and a count of 0 is taken as one full block. Writes and
        // refusals answer with 6.
        EXPECT_EQ(status_of(c.frame, c.frame[1] == kCmdReadCard && c.status == 0
                                         ? 6 + static_cast<std::size_t>(c.frame[5] ? c.frame[5] * 16 : 16)
                                         : 6),
                  c.status);
        if (c.status != 0) {
            EXPECT_EQ(sim->card(), before);
        }
    }
}

// Each row breaks one rule, mostly just past its limit: offset 10 with length 7 ends at 17, one
// byte beyond the block. Address 300 has the low byte 44, a valid block, so it is refused only if
// the high byte counts too.
TEST_F(SimTest, CardRequestsOutsideTheCardOrWithBadFieldsAreRefused) {
    const struct {
        const char* name;
        Bytes frame;
        uint8_t status;
    } cases[] = {
        {"block 64", read_req(64, 0, 0, 1, kA, kFactoryKey), kStatusBadAddress},
        {"address 300", read_req(300, 1, 0, 16, kA, kFactoryKey), kStatusBadAddress},
        {"part beyond the block", read_req(1, 0, 10, 7, kA, kFactoryKey), kStatusBadLength},
        {"offset above 16", read_req(1, 0, 17, 0, kA, kFactoryKey), kStatusBadLength},
        {"4 blocks", read_req(4, 4, 0, 0, kA, kFactoryKey), kStatusBadLength},
        {"blocks cross the sector", read_req(7, 2, 0, 32, kA, kFactoryKey), kStatusBadAddress},
        {"key mode 1", read_req(4, 1, 0, 16, 1, kFactoryKey), kStatusBadKeyMode},
        {"write manufacturer block", write_req(0, 1, 0, kA, kFactoryKey, pattern(16, 0)),
         kStatusReadOnlyBlock},
        {"write part of the manufacturer block", write_req(0, 0, 8, kA, kFactoryKey, pattern(2, 0)),
         kStatusReadOnlyBlock},
        {"write crosses the sector", write_req(7, 2, 0, kA, kFactoryKey, pattern(32, 0)),
         kStatusBadAddress},
        {"write data not 16 x blocks", write_req(4, 2, 0, kA, kFactoryKey, pattern(16, 0)),
         kStatusBadLength},
        {"write part beyond the block", write_req(4, 0, 12, kA, kFactoryKey, pattern(5, 0)),
         kStatusBadLength},
        {"write key mode 8", write_req(4, 1, 0, 8, kFactoryKey, pattern(16, 0)), kStatusBadKeyMode},
        {"change key block 64", change_key_req(64, kA, kFactoryKey, kFactoryKey), kStatusBadAddress},
        {"change key mode 2", change_key_req(4, 2, kFactoryKey, kFactoryKey), kStatusBadKeyMode},
    };
    const CardMemory before = sim->card();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Byte 1 of the request is its command code; a refusal repeats it and carries the status
        // without data.
        EXPECT_EQ(transact(c.frame, 6), reply(c.frame[1], c.status));
    }
    EXPECT_EQ(sim->card(), before);
}

// The requests are valid in themselves and use the right key, so the missing card is the one
// reason left for a refusal.
TEST_F(SimTest, WithoutCardEveryCardCommandSaysNoCard) {
    sim->set_card_present(false);
    const Bytes frames[] = {request(kCmdCardType, {0x26}), read_req(4, 1, 0, 16, kA, kFactoryKey),
                            write_req(4, 1, 0, kA, kFactoryKey, pattern(16, 0)),
                            change_key_req(4, kA, kFactoryKey, kFactoryKey)};
    for (const Bytes& f : frames) EXPECT_EQ(transact(f, 6), reply(f[1], kStatusNoCard));
    // The reader itself still answers.
    EXPECT_EQ(transact(request(kCmdState), 7), reply(kCmdState, 0, {0x01}));
    // Putting the card back is enough, no restart is needed. The card type reply has 9 data bytes,
    // hence 15 in all.
    sim->set_card_present(true);
    EXPECT_EQ(status_of(request(kCmdCardType, {0x26}), 15), kStatusOk);
}

TEST_F(SimTest, CardTypeFollowsTheUidInBlock0) {
    // Works on a copy; the simulator sees the new UID only after set_card(). The SAK and ATQA
    // bytes behind it remain those of the fresh card.
    CardMemory card = fresh_card();
    const uint8_t uid[4] = {0x01, 0x02, 0x03, 0x04};
    std::copy(uid, uid + 4, card.begin());
    // Keeps block 0 consistent with its new UID: byte 4 is the XOR of the four before it, here 04.
    card[4] = 0x01 ^ 0x02 ^ 0x03 ^ 0x04;
    sim->set_card(card);
    EXPECT_EQ(transact(request(kCmdCardType, {0x52}), 15),
              reply(kCmdCardType, 0, {0x08, 1, 2, 3, 4, 0x04, 0x08, 0x04, 0x00}));
}

// Mini, 1K and 4K: each answers with its own SAK and ATQA and has its
// blocks, no more.
TEST_F(SimTest, EveryCardSizeAnswersWithItsSakAndHasItsBlocks) {
    // As the published table gives each size's answer.
    const struct {
        card::CardSize size;
        uint8_t sak;
        uint16_t atqa;
    } sizes[] = {{card::CardSize::kMini, 0x09, 0x0004},
                 {card::CardSize::k1K, 0x08, 0x0004},
                 {card::CardSize::k4K, 0x18, 0x0002}};
    for (const auto& own : sizes) {
        const card::CardSize size = own.size;
        const card::Geometry& g = card::geometry(size);
        SCOPED_TRACE(g.name);
        sim->set_card(fresh_card(size));
        ASSERT_EQ(sim->card().size(), static_cast<std::size_t>(g.bytes));
        EXPECT_EQ(transact(request(kCmdCardType, {0x52}), 15),
                  reply(kCmdCardType, 0,
                        {own.sak, 0xDE, 0xAD, 0xBE, 0xEF, 0xDE ^ 0xAD ^ 0xBE ^ 0xEF, own.sak,
                         static_cast<uint8_t>(own.atqa), static_cast<uint8_t>(own.atqa >> 8)}));
        const Bytes last = read_block(g.blocks - 1);
        ASSERT_EQ(last.size(), 16u);
        EXPECT_EQ(Bytes(last.begin() + 6, last.begin() + 10), (Bytes{0xFF, 0x07, 0x80, 0x69}));
        EXPECT_EQ(status_of(read_req(g.blocks, 1, 0, 16, kA, kFactoryKey)), kStatusBadAddress);
    }
    // Memory of no card's size is not taken.
    sim->set_card(CardMemory(1000, 0));
    EXPECT_EQ(sim->card().size(), 4096u);
}

// In a 16-block sector of a 4K card, the access bits of "block" 0, 1 and 2
// each govern five data blocks; a request still stays within the sector.
TEST_F(SimTest, SixteenBlockSectorsFollowTheirAccessGroups) {
    // Only the 4K card has such sectors: 32 sectors of four blocks take up blocks 0 to 127, and
    // the larger ones begin at 128.
    CardMemory c = fresh_card(card::CardSize::k4K);
    // Sector 32 (blocks 128..143): blocks 128-132 free, 133-137 read-only
    // (010), 138-142 no access (111), trailer transport (001).
    uint8_t* t = c.data() + 143 * 16;
    // Works on the trailer in the copy and keeps the keys of the fresh card, so the factory key
    // still opens the sector.
    card::encode_access_bits(card::AccessBits{{0, 2, 7, 1}}, t);
    sim->set_card(c);
    // The checks sit on the borders of the groups: 132 is the last block of the first group, 133
    // the first and 137 the last of the second, 138 the first of the third.
    EXPECT_EQ(status_of(write_req(132, 1, 0, kA, kFactoryKey, pattern(16, 3))), kStatusOk);
    EXPECT_EQ(status_of(write_req(133, 1, 0, kA, kFactoryKey, pattern(16, 4))), kStatusNotAllowed);
    EXPECT_EQ(read_block(137).size(), 16u);
    EXPECT_EQ(status_of(read_req(138, 1, 0, 16, kA, kFactoryKey)), kStatusNotAllowed);
    // Length 0 with three blocks means all 48 bytes. Blocks 130 to 132 end exactly at the group
    // border, so the range is allowed.
    EXPECT_EQ(status_of(read_req(130, 3, 0, 0, kA, kFactoryKey), 54), kStatusOk);
    // Block 143 is the last of its sector; a second block would belong to the next one.
    EXPECT_EQ(status_of(read_req(143, 2, 0, 32, kA, kFactoryKey)), kStatusBadAddress);
    // Block 132 took the data; the others kept theirs.
    const CardMemory after = sim->card();
    EXPECT_EQ(Bytes(after.begin() + 132 * 16, after.begin() + 133 * 16), pattern(16, 3));
    EXPECT_EQ(Bytes(after.begin() + 133 * 16, after.begin() + 134 * 16), Bytes(16, 0));
    // Its trailer reads with key A hidden.
    const Bytes shown = read_block(143);
    ASSERT_EQ(shown.size(), 16u);
    EXPECT_EQ(Bytes(shown.begin(), shown.begin() + 6), Bytes(6, 0));
}

// ---------------------------------------------------------------- password

TEST_F(SimTest, ReaderPasswordLogOnSetAndChange) {
    // The steps form one sequence: each works on the password and log-on state its predecessors
    // left, so rows cannot be moved or dropped singly. The status 0xFF in a row marks a command
    // without reply.
    const Key fresh{0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
    const Key other{9, 8, 7, 6, 5, 4};
    const Key zero{};
    const struct {
        const char* name;
        Bytes frame;
        uint8_t status;
    } steps[] = {
        {"set before log-on", request(kCmdSetPassword, masked(fresh)), kStatusNotLoggedOn},
        {"log on wrong", request(kCmdLogon, masked(other)), kStatusWrongPassword},
        {"log on", request(kCmdLogon, masked(zero)), kStatusOk},
        {"set", request(kCmdSetPassword, masked(fresh)), kStatusOk},
        {"old one no longer logs on", request(kCmdLogon, masked(zero)), kStatusWrongPassword},
        {"wrong log-on logged us off", request(kCmdSetPassword, masked(zero)), kStatusNotLoggedOn},
        {"change with wrong old", request(kCmdChangePassword, cat(masked(other), masked(zero))),
         kStatusWrongPassword},
        {"change", request(kCmdChangePassword, cat(masked(fresh), masked(other))), kStatusOk},
        {"log on new", request(kCmdLogon, masked(other)), kStatusOk},
        {"reset", request(kCmdReset), 0xFF},
        {"reset logged us off", request(kCmdSetPassword, masked(zero)), kStatusNotLoggedOn},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // The reset sends its acknowledgement and nothing else; transact() would wait in vain for
        // a second burst.
        if (s.status == 0xFF) {
            send(s.frame);
            EXPECT_EQ(flat(read_for(1, 2000)), Bytes{kAck});
            continue;
        }
        EXPECT_EQ(status_of(s.frame), s.status);
    }
    // The refused set after the reset changed nothing: the password is still the one from the
    // change step, and nobody is logged on.
    EXPECT_EQ(sim->password(), other);
    EXPECT_FALSE(sim->logged_on());
}

// ---------------------------------------------------------------- faults

struct FaultCase {
    // The bursts are compared one by one, so a row fixes the grouping as well as the bytes. A
    // merged acknowledgement is one burst of 10 bytes, not two of 1 and 9.
    Fault fault;
    std::vector<Bytes> bursts;  // what a version request gets
    int late_burst = -1;        // this burst comes >= 1 s after the request
};

TEST_F(SimTest, EachFaultChangesTheAnswerAsPromisedOnce) {
    const Bytes good = reply(kCmdVersion, 0, {1, 2, 3});
    Bytes bad_sum = good, bad_start = good, bad_end = good;
    ++bad_sum[7];
    bad_start[0] = 0;
    bad_end[8] = 0;
    Bytes overlong_payload(95, 0);
    overlong_payload[1] = 1, overlong_payload[2] = 2, overlong_payload[3] = 3;
    for (std::size_t i = 4; i < 95; ++i) overlong_payload[i] = static_cast<uint8_t>(i);
    const FaultCase cases[] = {
        {Fault::kNone, {{kAck}, good}},
        {Fault::kSilence, {}},
        {Fault::kNoReply, {{kAck}}},
        {Fault::kLateReply, {{kAck}, good}, 1},
        {Fault::kLateAck, {{kAck}, good}, 0},
        {Fault::kWrongAck, {{0xAA}, good}},
        {Fault::kMergedAck, {cat({kAck}, good)}},
        {Fault::kBadChecksum, {{kAck}, bad_sum}},
        {Fault::kBadStart, {{kAck}, bad_start}},
        {Fault::kBadEnd, {{kAck}, bad_end}},
        {Fault::kShortReply, {{kAck}, request(kCmdVersion, {0, 1, 2})}},
        {Fault::kLongReply, {{kAck}, request(kCmdVersion, {0, 1, 2, 3, 0})}},
        {Fault::kStatusOnly, {{kAck}, request(kCmdVersion, {0})}},
        {Fault::kOverlong, {{kAck}, long_frame(kCmdVersion, overlong_payload)}},
        {Fault::kStaleBefore, {{0x11, 0x22, 0x33}, {kAck}, good}},
        {Fault::kForeignFrame, {{kAck}, request(kCmdReadCard, {0, 0xF0, 0xF1, 0xF2}), good}},
    };
    std::size_t handled = 0;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        sim->inject(c.fault);
        const auto sent = Clock::now();
        send(request(kCmdVersion));
        std::size_t total = 0;
        for (const Bytes& b : c.bursts) total += b.size();
        // Silence and the missing reply: watch for a while that nothing more comes.
        const auto got = read_for(total == 0 || c.fault == Fault::kNoReply ? SIZE_MAX : total,
                                  total == 0 || c.fault == Fault::kNoReply ? 150 : 3000);
        const auto b = bursts(got);
        EXPECT_EQ(b, c.bursts);
        if (c.late_burst >= 0 && !got.empty()) {
            // Find the arrival that starts the late burst.
            std::size_t first_byte = 0;
            for (int i = 0; i < c.late_burst; ++i) first_byte += c.bursts[i].size();
            std::size_t seen = 0;
            for (const Arrival& a : got) {
                if (seen >= first_byte) {
                    EXPECT_GE(ms_between(sent, a.at), 1000.0);
                    break;
                }
                seen += a.bytes.size();
            }
        }
        EXPECT_TRUE(sim->wait_requests(++handled, 3000));
        // The fault is used up: the next request is answered normally.
        EXPECT_EQ(transact(request(kCmdVersion), 9), good);
        EXPECT_TRUE(sim->wait_requests(++handled, 3000));
    }
}

TEST_F(SimTest, FaultLastsForItsCountAndModelStillActs) {
    // The count is the number of requests affected, so the third write below is answered properly.
    sim->inject(Fault::kBadChecksum, 2);
    const Bytes w = write_req(4, 1, 0, kA, kFactoryKey, pattern(16, 5));
    Bytes bad = reply(kCmdWriteCard, 0);
    // Without data the checksum of a reply is at index 4, right behind the status.
    ++bad[4];
    EXPECT_EQ(transact(w, 6), bad);
    EXPECT_EQ(transact(w, 6), bad);
    EXPECT_EQ(transact(w, 6), reply(kCmdWriteCard, 0));
    // The faulty checksum concerned the reply alone; the write itself was carried out.
    EXPECT_EQ(read_block(4), pattern(16, 5));

    // Silence loses the request: the card is not written.
    sim->inject(Fault::kSilence);
    send(write_req(5, 1, 0, kA, kFactoryKey, pattern(16, 6)));
    // Watches until the silence is certain. A late answer would otherwise be taken for that of the
    // read that follows.
    EXPECT_EQ(quiet_for(120), Bytes{});
    EXPECT_EQ(read_block(5), Bytes(16, 0));

    // inject with count 0 clears a pending fault.
    sim->inject(Fault::kSilence, 5);
    sim->inject(Fault::kSilence, 0);
    EXPECT_EQ(status_of(request(kCmdState), 7), kStatusOk);
}

TEST_F(SimTest, FaultsThatChangeTheReplyLeaveCommandsWithoutOneAlone) {
    for (Fault f : {Fault::kMergedAck, Fault::kBadChecksum, Fault::kOverlong, Fault::kLateReply}) {
        // Each fault is set for one request. The reset has no reply to alter, so a plain
        // acknowledgement is all that may come.
        sim->inject(f);
        send(request(kCmdReset));
        EXPECT_EQ(flat(read_for(1, 2000)), Bytes{kAck});
    }
    sim->inject(Fault::kWrongAck);
    send(request(kCmdSleep, {0}));
    // A fault in the acknowledgement, on the other hand, does take effect, because this command
    // has one as well.
    EXPECT_EQ(flat(read_for(1, 2000)), Bytes{0xAA});
    EXPECT_EQ(quiet_for(60), Bytes{});
}

TEST_F(SimTest, HangUpClosesTheLine) {
    const struct {
        const char* name;
        bool by_fault;
    } cases[] = {{"fault", true}, {"call", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.by_fault) {
            sim->inject(Fault::kHangUp);
            send(request(kCmdVersion));
            EXPECT_TRUE(sim->wait_requests(1, 2000));
        } else {
            sim->hang_up();
        }
        // poll() reports a hang-up or an error even though only POLLIN is asked for.
        pollfd p{fd_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
        uint8_t b;
        // End of file (0) and an error (-1) both count as closed; a 1 would mean that a byte was
        // sent before closing.
        EXPECT_LE(::read(fd_, &b, 1), 0);  // nothing was sent before closing
        sim->send_raw({1, 2, 3});           // does nothing now
        // A closed line cannot be used again. The next round needs a new simulator, whose request
        // count also starts at zero.
        restart(Options{});
    }
}

TEST_F(SimTest, HangUpWorksWhileASendIsBlocked) {
    // Nobody reads the slave: a large raw send fills the line and blocks.
    std::thread sender([this] { sim->send_raw(Bytes(1 << 20, 0x42)); });
    // Gives the sender time to fill the line and block, so that the hang-up meets a write in
    // progress.
    std::this_thread::sleep_for(milliseconds(100));
    const auto start = Clock::now();
    // Has to release the blocked write. If it did not, the join below would not return; the time
    // limit covers both calls.
    sim->hang_up();
    sender.join();
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    pollfd p{fd_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
}

// ---------------------------------------------------------------- stream

TEST_F(SimTest, ResynchronisesOnGarbageAndDropsBadFramesSilently) {
    const Bytes version = request(kCmdVersion);
    Bytes bad_sum = version;
    // A request without payload has 5 bytes: its checksum is at index 3 and its end byte at index
    // 4.
    ++bad_sum[3];
    Bytes bad_end = version;
    bad_end[4] = 0x13;
    const struct {
        const char* name;
        Bytes first;   // then a pause of 150 ms
        Bytes second;  // then the request that must be answered
    } cases[] = {
        {"junk before", {0xFF, 0x00, 0x13, 0x03}, {}},
        {"bad checksum is not answered", bad_sum, {}},
        {"missing end byte", bad_end, {}},
        {"length byte too large", {0x02, 0x01, 0xFF}, {}},
        {"frame stops arriving", {0x02, 0x24, 0x0C, 0x00}, {}},
        {"bad frame right before", {}, bad_sum},
        {"start bytes in junk", {}, {0x02, 0x02}},
        {"frame-like junk", {}, {0x02, 0x02, 0x99, 0x02, 0x01, 0x00, 0x00, 0x03}},
    };
    std::size_t handled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What goes first must stay unanswered. The pause also matters for a frame that breaks
        // off: 02 24 0C announces 12 payload bytes, and a reader still waiting for them would
        // swallow the next request.
        if (!c.first.empty()) {
            send(c.first);
            EXPECT_EQ(quiet_for(150), Bytes{});
        }
        // The second part goes out in one piece with the valid request, so the start of the real
        // frame has to be found without the help of a pause.
        send(cat(c.second, version));
        EXPECT_EQ(transact({}, 9), reply(kCmdVersion, 0, {1, 2, 3}));
        EXPECT_TRUE(sim->wait_requests(++handled, 2000));
        // Junk and bad frames are not counted: each row adds exactly the one valid request.
        EXPECT_EQ(sim->requests_handled(), handled);
    }
}

TEST_F(SimTest, RecordsEveryByteAndCountsAcknowledgements) {
    const Bytes junk{0x13, 0x37};
    const Bytes logon = request(kCmdLogon, masked(Key{}));
    send(junk);
    EXPECT_EQ(transact(logon, 6), reply(kCmdLogon, 0));  // answered with 0x55
    ASSERT_TRUE(sim->wait_requests(1, 2000));
    EXPECT_EQ(sim->acks_received(), 1u);

    // A reply left unanswered: the count stays.
    send(request(kCmdState));
    // The acknowledgement and the 7-byte state reply are read but not answered, unlike in
    // transact().
    EXPECT_EQ(flat(read_for(8, 2000)).size(), 8u);
    ASSERT_TRUE(sim->wait_requests(2, 2000));
    EXPECT_EQ(sim->acks_received(), 1u);

    // The record holds what the simulator received, in order: the junk, the log-on, our
    // acknowledgement of its reply, the second request. Its own output is not part of it.
    EXPECT_EQ(sim->received(), cat(cat(cat(junk, logon), {kAck}), request(kCmdState)));
    EXPECT_EQ(sim->requests_handled(), 2u);
    EXPECT_EQ(sim->replies_sent(), 2u);
    sim->clear_received();
    EXPECT_TRUE(sim->received().empty());

    // Waiting for more requests than came fails.
    EXPECT_FALSE(sim->wait_requests(3, 50));
}

TEST_F(SimTest, SendRawReachesTheLineUnframed) {
    sim->send_raw({0x02, 0x99, 0x55});
    EXPECT_EQ(flat(read_for(3, 2000)), (Bytes{0x02, 0x99, 0x55}));
}

TEST_F(SimTest, PausedReadingBacksUpTheWriterUntilResumed) {
    sim->pause_reading(true);
    const int fl = ::fcntl(fd_, F_GETFL);
    // Without blocking, a full line shows as EAGAIN. A blocking write would stop the test here, as
    // nobody reads on the other side.
    ASSERT_EQ(::fcntl(fd_, F_SETFL, fl | O_NONBLOCK), 0);
    // Zero bytes contain no start byte, so the flood is skipped as junk and adds no request to the
    // count.
    const Bytes block(4096, 0x00);
    std::size_t written = 0;
    bool blocked = false;
    // Ends the loop after 4 MiB if the line never fills; the assertion below then reports how much
    // went through.
    while (written < (std::size_t{1} << 22)) {
        const ssize_t n = ::write(fd_, block.data(), block.size());
        if (n < 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            blocked = true;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(blocked) << written << " bytes went through";
    EXPECT_LT(sim->received().size(), written);

    sim->pause_reading(false);
    pollfd p{fd_, POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 3000), 1);
    // Back to blocking writes, since send() treats EAGAIN as a failure.
    ASSERT_EQ(::fcntl(fd_, F_SETFL, fl), 0);
    // Everything is read in order; a request behind the flood is answered.
    EXPECT_EQ(transact(request(kCmdVersion), 9), reply(kCmdVersion, 0, {1, 2, 3}));
    ASSERT_TRUE(sim->wait_requests(1, 2000));
    // No byte of the flood was lost: added to it are the 5 bytes of the version request and the
    // one acknowledgement that transact() sends.
    EXPECT_EQ(sim->received().size(), written + 5 + 1);
}

// ---------------------------------------------------------------- trace

std::mutex g_trace_mu;

// Trace callback of the simulator; ctx is the vector to append to. It runs outside the test's own
// thread, so the tests take the same lock before they look at the lines.
void collect(const char* line, void* ctx) {
    std::lock_guard<std::mutex> lock(g_trace_mu);
    static_cast<std::vector<std::string>*>(ctx)->push_back(line);
}

TEST_F(SimTest, TraceShowsFramesWithKeysHidden) {
    std::vector<std::string> lines;
    Options o;
    // Must be set in the options before the start, so that the log-on below succeeds with these
    // bytes.
    o.password = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    o.trace = collect;
    o.trace_ctx = &lines;
    restart(o);
    const Bytes logon = request(kCmdLogon, masked(o.password));
    send({0x13});
    EXPECT_EQ(transact(logon, 6), reply(kCmdLogon, 0));
    ASSERT_TRUE(sim->wait_requests(1, 2000));
    // Room for two hex digits and the terminating zero. The checksum is taken from the expected
    // reply frame, where it is at index 4, instead of being written out by hand.
    char reply_crc[3];
    std::snprintf(reply_crc, sizeof reply_crc, "%02X", reply(kCmdLogon, 0)[4]);
    std::lock_guard<std::mutex> lock(g_trace_mu);
    const std::vector<std::string> expect{
        "< junk 13",
        "< 02 05 06 ** ** ** ** ** ** ** 03",  // the checksum is over the key
        "> 55",
        std::string("> 02 05 01 00 ") + reply_crc + " 03",
        "< 55",
    };
    EXPECT_EQ(lines, expect);
}

// Card data to and from a sector trailer carries both keys: the trace shows
// the access bits but neither key.
TEST_F(SimTest, TraceHidesTrailerKeysInCardData) {
    std::vector<std::string> lines;
    Options o;
    o.trace = collect;
    o.trace_ctx = &lines;
    restart(o);
    // The two keys differ from each other and from the factory key, so each can be searched for in
    // the trace. The access bytes stay those of a fresh card, which leave key B readable.
    const Bytes trailer{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFF, 0x07,
                        0x80, 0x69, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    EXPECT_EQ(transact(request(kCmdWriteCard, card_payload(7, 1, 0, 16, kA, kFactoryKey, trailer)), 6),
              reply(kCmdWriteCard, 0));
    // The write replaced key A, so the read has to authenticate with the new one.
    const Key new_a{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    EXPECT_EQ(transact(request(kCmdReadCard, card_payload(7, 1, 0, 16, kA, new_a)), 22).size(), 22u);
    ASSERT_TRUE(sim->wait_requests(2, 2000));
    std::lock_guard<std::mutex> lock(g_trace_mu);
    int with_access_bits = 0;
    for (const std::string& line : lines) {
        // Two neighbouring bytes are enough to recognise each key. Key B would show up twice if
        // not hidden: in the write request and in the read reply, where key A is already zero.
        EXPECT_EQ(line.find("A0 A1"), std::string::npos) << line;
        EXPECT_EQ(line.find("B0 B1"), std::string::npos) << line;
        if (line.find("FF 07 80 69") != std::string::npos) ++with_access_bits;
    }
    EXPECT_EQ(with_access_bits, 2);  // the write request and the read reply
}

}  // namespace
