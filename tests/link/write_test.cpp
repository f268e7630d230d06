// WriteCom: results, the purge of the receive side before each write (what
// it must drop and what it must keep), and the 40 ms write limit.
#include <gtest/gtest.h>

#include <thread>

#include "LinkFixture.h"

namespace pkm::test {
namespace {

const Bytes kRequest = {0x02, 0x01, 0x00, 0x5E, 0x03};

TEST_F(LinkTest, WriteComOnClosedLinkOrNullSendsNothing) {
    EXPECT_EQ(link_.WriteCom(kRequest.data(), 5), 0u);  // never opened
    open_link();
    EXPECT_EQ(link_.WriteCom(nullptr, 5), 0u);
    EXPECT_EQ(link_.WriteCom(nullptr, 0), 0u);
    ASSERT_EQ(link_.ClosePort(), 1);
    EXPECT_EQ(link_.WriteCom(kRequest.data(), 5), 0u);  // closed again
    EXPECT_TRUE(peer_silent());
}

TEST_F(LinkTest, WriteComSendsAllAndReportsCount) {
    open_link();
    for (uint32_t len : {1u, 5u, 65u, 96u}) {
        const Bytes b = counting(len, len);
        EXPECT_EQ(link_.WriteCom(b.data(), len), len);
        EXPECT_EQ(peer_receive(len), b) << len;
    }
    EXPECT_TRUE(peer_silent());
}

// The receiver holds chunk A untaken; B arrives after it and stays unread in
// the port's queue. A write purges B but keeps A, whatever it sends.
class PurgeKeepsPublished : public LinkTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PurgeKeepsPublished, StaleInputGonePublishedChunkKept) {
    const uint32_t len = GetParam();
    open_link();
    peer_send({0xA1, 0xA2, 0xA3});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    peer_send({0xB1, 0xB2, 0xB3, 0xB4});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(link_.WriteCom(kRequest.data(), len), len);
    if (len != 0) {
        EXPECT_EQ(peer_receive(len), Bytes(kRequest.begin(), kRequest.begin() + len));
    }
    const Chunk a = read_chunk();
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.bytes, (Bytes{0xA1, 0xA2, 0xA3}));
    const Chunk b = read_chunk();
    EXPECT_EQ(b.status, 4) << "stale input survived the purge: " << b.len << " bytes";
    EXPECT_EQ(b.len, 0u);
}

INSTANTIATE_TEST_SUITE_P(Link, PurgeKeepsPublished, ::testing::Values(0u, 1u, 5u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Write" + std::to_string(info.param) + "Bytes";
                         });

TEST_F(LinkTest, StaleInputWithNoChunkWaitingIsGone) {
    open_link();
    // A chunk that was published and taken, then a late byte still being
    // gathered when the next request goes out: only the answer may come.
    peer_send({0x55});
    ASSERT_EQ(read_chunk().bytes, Bytes{0x55});
    int conclusive = 0;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        peer_send({0x11});
        // Long enough for the receiver to have taken the byte in (so the
        // purge must drop it there, not only in the port's queue).
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        const uint32_t sent = link_.WriteCom(kRequest.data(), 5);
        // Within the 20 ms of silence the byte is still being gathered;
        // after a long stall it may rightly have been published already.
        const bool in_time = ms_since(start) < 14;
        ASSERT_EQ(sent, 5u);
        ASSERT_EQ(peer_receive(5), kRequest);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        peer_send({0x55});
        const Chunk got = read_chunk();
        ASSERT_EQ(got.status, 0);
        if (!in_time) {
            if (got.bytes == Bytes{0x11}) read_chunk();
            continue;
        }
        ++conclusive;
        EXPECT_EQ(got.bytes, Bytes{0x55}) << "iteration " << i << ": a byte from before the request passed";
    }
    if (conclusive < 10) GTEST_SKIP() << "machine too slow: only " << conclusive << " timely rounds";
}

TEST_F(LinkTest, BackToBackWritesAreAllDelivered) {
    // The acknowledgement of one exchange and the next request at once: the
    // second write's purge must not discard the first write's bytes. A loss
    // depends on timing inside the terminal driver, hence many rounds.
    open_link();
    Bytes expected = {0x55};
    expected.insert(expected.end(), kRequest.begin(), kRequest.end());
    int lost = 0;
    for (int i = 0; i < 300; ++i) {
        const uint8_t ack = 0x55;
        ASSERT_EQ(link_.WriteCom(&ack, 1), 1u);
        ASSERT_EQ(link_.WriteCom(kRequest.data(), 5), 5u);
        const Bytes got = peer_receive(expected.size());
        if (got != expected) {
            ++lost;
            ADD_FAILURE() << "round " << i << ": peer got " << testing::PrintToString(got);
            if (lost >= 3) break;
        }
    }
    EXPECT_TRUE(peer_silent());
}

TEST_F(LinkTest, BytesQueuedOnAStalledLineSurviveTheNextPurge) {
    // The peer does not read for a while: the line's own buffers fill and
    // the rest of the filler, then the acknowledgement, wait in the OS
    // queue. The next request's purge must leave them there. Purging the
    // transmit side too throws them away: in the first round on Linux, by
    // the second under Wine (whose port helper keeps draining the line).
    open_link();
    const Bytes filler = counting(12 * 1024);
    const uint8_t ack = 0x55;
    Bytes expected = filler;
    expected.push_back(ack);
    expected.insert(expected.end(), kRequest.begin(), kRequest.end());
    for (int round = 0; round < 6; ++round) {
        ASSERT_EQ(link_.WriteCom(filler.data(), static_cast<uint32_t>(filler.size())), filler.size());
        ASSERT_EQ(link_.WriteCom(&ack, 1), 1u);
        ASSERT_EQ(link_.WriteCom(kRequest.data(), 5), 5u);
        const Bytes got = peer_receive(expected.size(), 3000);
        ASSERT_TRUE(got == expected)
            << "round " << round << ": the bytes after the first " << got.size() << " were lost";
    }
    EXPECT_TRUE(peer_silent());
}

TEST_F(LinkTest, WriteThatCannotFinishGivesZeroAndIsCut) {
    open_link();
    // Nobody reads the master: the pty's queues fill and the write stalls.
    const Bytes big(256 * 1024, 0x5A);
    const auto start = Clock::now();
    EXPECT_EQ(link_.WriteCom(big.data(), static_cast<uint32_t>(big.size())), 0u);
    EXPECT_LT(ms_since(start), 400);

    // Drain what got through; the unsent rest must not follow.
    std::size_t drained = 0;
    uint8_t buf[4096];
    for (;;) {
        const long n = pty_->read_some(buf, sizeof buf, 100);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    EXPECT_LT(drained, big.size());
    const Bytes marker = {0xA1, 0xA2, 0xA3};
    EXPECT_EQ(link_.WriteCom(marker.data(), 3), 3u);
    EXPECT_EQ(peer_receive(3), marker);
    EXPECT_TRUE(peer_silent());
}

}  // namespace
}  // namespace pkm::test
