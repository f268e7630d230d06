// Opening and closing the link: results, exclusivity, line settings, a
// vanishing device, and resources over many cycles.
#include <gtest/gtest.h>

#include <thread>

#include "LinkFixture.h"

namespace pkm::test {
namespace {

using sim::PseudoTerminal;

TEST_F(LinkTest, OpenOfOpenLinkFailsAndLeavesItWorking) {
    open_link();
    auto other = PseudoTerminal::create();
    ASSERT_TRUE(other);
    dir_.link(port_number(5), other->slave_path());
    EXPECT_EQ(link_.OpenPort(kPort), 0);
    EXPECT_EQ(link_.OpenPort(port_number(5)), 0);
    expect_working(link_, *pty_);
    // The refused open took nothing: the other port is still free.
    CPkMifare232 second;
    EXPECT_EQ(second.OpenPort(port_number(5)), 1);
    expect_working(second, *other);
}

TEST_F(LinkTest, ClosePortAlwaysAnswersOne) {
    EXPECT_EQ(link_.ClosePort(), 1);  // never opened
    open_link();
    EXPECT_EQ(link_.ClosePort(), 1);
    EXPECT_EQ(link_.ClosePort(), 1);  // already closed
    const uint8_t b = 0x55;
    EXPECT_EQ(link_.WriteCom(&b, 1), 0u);
}

TEST_F(LinkTest, ReopenMakesAFreshWorkingLink) {
    // Sanitizer runtimes start a helper thread with the first thread made.
    open_link();
    link_.ClosePort();
    const int base_threads = threads();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        open_link();
        EXPECT_EQ(threads(), base_threads + 1) << "one receiver per open link";
        expect_working(link_, *pty_);
        EXPECT_EQ(link_.ClosePort(), 1);
        EXPECT_EQ(threads(), base_threads);
    }
    // The same object on another device, under a two-digit number.
    auto other = PseudoTerminal::create();
    ASSERT_TRUE(other);
    dir_.link(port_number(12), other->slave_path());
    dir_.link(port_number(1), "/nonexistent-device");  // "com1" must not be what 12 opens
    ASSERT_EQ(link_.OpenPort(port_number(12)), 1);
    expect_working(link_, *other);
}

TEST_F(LinkTest, CloseDuringWaitingChunkReturns) {
    open_link();
    peer_send({1, 2, 3});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // receiver holds it
    peer_send({4, 5});                                           // and these queue
    const auto start = Clock::now();
    EXPECT_EQ(link_.ClosePort(), 1);
    EXPECT_LT(ms_since(start), 200);
    open_link();
    // A new opening starts from an empty slot and a purged line.
    const Chunk got = read_chunk();
    EXPECT_EQ(got.status, 4);
    EXPECT_EQ(got.len, 0u);
}

// Port numbers that open nothing; after each, the object is closed and a
// valid number still opens.
struct BadPort {
    const char* name;
    int port;
    const char* target;  // what "com<port>" links to; nullptr: no link
};
void PrintTo(const BadPort& c, std::ostream* os) { *os << c.name; }


class UnopenablePort : public LinkTest, public ::testing::WithParamInterface<BadPort> {};

TEST_P(UnopenablePort, FailsAndReleasesEverything) {
    const BadPort& c = GetParam();
    const int port = c.port > 0 ? port_number(c.port) : c.port;
    std::string target = c.target ? c.target : "";
    if (target == "<dir>") target = dir_.path();
    if (c.target) dir_.link(port, target);
    const int fds = open_fds();
    const int tasks = threads();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(link_.OpenPort(port), 0);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(threads(), tasks);
    uint8_t buf[96];
    uint32_t len = 77;
    EXPECT_EQ(link_.ReadCom(buf, &len), 1);
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(link_.WriteCom(buf, 1), 0u);
    open_link();
    expect_working(link_, *pty_);
}

INSTANTIATE_TEST_SUITE_P(
    Link, UnopenablePort,
    ::testing::Values(BadPort{"Negative", -1, nullptr}, BadPort{"NegativeTwoDigits", -13, nullptr},
                      BadPort{"Zero", 0, nullptr}, BadPort{"Unmapped", 7, nullptr},
                      BadPort{"DanglingLink", 8, "/nonexistent-device"},
                      BadPort{"NotATerminal", 9, "/dev/null"}, BadPort{"Folder", 10, "<dir>"}),
    [](const ::testing::TestParamInfo<BadPort>& info) { return std::string(info.param.name); });

TEST_F(LinkTest, SecondLinkOnSamePortIsRefused) {
    if (under_wine()) {
        GTEST_SKIP() << "Wine opens a COM port any number of times: it does not apply the "
                        "no-sharing mode to serial devices, so exclusive opening cannot be "
                        "reproduced here";
    }
    open_link();
    CPkMifare232 second;
    EXPECT_EQ(second.OpenPort(kPort), 0);
    expect_working(link_, *pty_);  // the holder is not disturbed
    ASSERT_EQ(link_.ClosePort(), 1);
    // Released: the port is free again, for a link and for other programs.
    EXPECT_EQ(second.OpenPort(kPort), 1);
    expect_working(second, *pty_);
    second.ClosePort();
}

TEST_F(LinkTest, EveryByteValuePassesUnchanged) {
    // Binary mode, no flow-control characters, no translation of line ends.
    open_link();
    // Every byte value passes unchanged, both ways.
    const Bytes all = counting(256);
    for (std::size_t at = 0; at < all.size(); at += 64) {
        const Bytes part(all.begin() + at, all.begin() + at + 64);
        peer_send(part);
        const Chunk got = read_chunk();
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.bytes, part) << "from byte " << at;
    }
    EXPECT_EQ(link_.WriteCom(all.data(), 256), 256u);
    EXPECT_EQ(peer_receive(256), all);
    EXPECT_TRUE(peer_silent()) << "extra bytes (echo or translation)";
}

TEST_F(LinkTest, HangUpStopsReceiverAndCloseReopenWorks) {
    open_link();
    std::thread peer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pty_->close();  // the device goes away while ReadCom waits
    });
    const auto start = Clock::now();
    const Chunk failed = read_chunk();
    const long elapsed = ms_since(start);
    peer.join();
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.len, 0u);
    EXPECT_LT(elapsed, 900) << "line failure not noticed";

    // The receiver has stopped; it does not spin on the dead descriptor.
    const double cpu = cpu_seconds();
    const Chunk later = read_chunk();
    EXPECT_EQ(later.status, 4);
    EXPECT_EQ(later.len, 0u);
    EXPECT_LT(cpu_seconds() - cpu, 0.3);
    const uint8_t b = 0x55;
    link_.WriteCom(&b, 1);  // any result, but no crash or hang

    const auto close_start = Clock::now();
    EXPECT_EQ(link_.ClosePort(), 1);
    EXPECT_LT(ms_since(close_start), 200);
    pty_ = PseudoTerminal::create();
    ASSERT_TRUE(pty_);
    dir_.link(kPort, pty_->slave_path());
    open_link();
    expect_working(link_, *pty_);
}

TEST_F(LinkTest, BytesJustBeforeHangUpAreStillHandedOver) {
    open_link();
    std::thread peer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer_send({0x02, 0x01, 0x02});
        // Long enough for the receiver to take the bytes in (a hang-up
        // flushes what the terminal still holds), well short of the silence
        // that would end the chunk.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pty_->close();
    });
    const Chunk first = read_chunk();
    peer.join();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.bytes, (Bytes{0x02, 0x01, 0x02}));
    // The failure itself reaches a ReadCom only if one waits at that moment.
    const Chunk after = read_chunk();
    EXPECT_TRUE(after.status == 2 || after.status == 4) << int(after.status);
    EXPECT_EQ(after.len, 0u);
}

TEST_F(LinkTest, ManyCyclesLeakNothing) {
    // One cycle first, so that lazily made runtime resources are counted in.
    open_link();
    link_.ClosePort();
    const int fds = open_fds();
    const int tasks = threads();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(link_.OpenPort(kPort), 1) << "cycle " << i;
        if (i % 10 == 0) expect_working(link_, *pty_);
        if (i % 10 == 5) {
            peer_send({1, 2});  // closed with a chunk waiting
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        ASSERT_EQ(link_.ClosePort(), 1);
    }
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(threads(), tasks);
}

}  // namespace
}  // namespace pkm::test
