// Shared by the link suites: a pseudo-terminal whose master plays the
// reader, a "com<kPort>" link to its slave, and a CPkMifare232 to drive.
#ifndef PKM_TESTS_LINK_LINKFIXTURE_H
#define PKM_TESTS_LINK_LINKFIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CPkMifare232.h"
#include "PortDir.h"
#include "Process.h"
#include "sim/pty.h"

namespace pkm::test {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

inline long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

inline int open_fds() { return open_handles(); }
inline int threads() { return thread_count(); }

// Bytes 0, 1, 2, ... so that a chunk shows which part of a burst it holds.
inline Bytes counting(std::size_t n, std::size_t first = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

struct Chunk {
    uint8_t status;
    uint32_t len;
    Bytes bytes;
};

// One ReadCom; also checks that it wrote nothing past the chunk.
inline Chunk take_chunk(CPkMifare232& link) {
    uint8_t buf[512];
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    uint32_t len = 0xDEADBEEF;
    Chunk c;
    c.status = link.ReadCom(buf, &len);
    c.len = len;
    if (len <= 96) {
        c.bytes.assign(buf, buf + len);
        for (std::size_t i = len; i < sizeof buf; ++i) {
            if (buf[i] != 0xEE) {
                ADD_FAILURE() << "ReadCom wrote past its chunk of " << len << " at " << i;
                break;
            }
        }
    }
    return c;
}

// Bytes flow both ways over an open link.
inline void expect_working(CPkMifare232& link, sim::PseudoTerminal& pty) {
    const uint8_t in[2] = {0x55, 0x02};
    ASSERT_TRUE(pty.write_all(in, sizeof in));
    const Chunk got = take_chunk(link);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.bytes, (Bytes{0x55, 0x02}));
    const uint8_t out[3] = {0x02, 0x10, 0x03};
    EXPECT_EQ(link.WriteCom(out, sizeof out), 3u);
    uint8_t buf[16];
    std::size_t n = 0;
    while (n < 3) {
        const long r = pty.read_some(buf + n, sizeof buf - n, 500);
        if (r <= 0) break;
        n += static_cast<std::size_t>(r);
    }
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x02, 0x10, 0x03}));
}

class LinkTest : public ::testing::Test {
protected:
    static inline const int kPort = port_number(3);

    void SetUp() override {
        pty_ = sim::PseudoTerminal::create();
        ASSERT_TRUE(pty_);
        dir_.link(kPort, pty_->slave_path());
    }

    void open_link() { ASSERT_EQ(link_.OpenPort(kPort), 1); }

    void peer_send(const Bytes& b) { ASSERT_TRUE(pty_->write_all(b.data(), b.size())); }

    // What the peer receives: up to `want` bytes, waiting at most timeout_ms.
    Bytes peer_receive(std::size_t want, int timeout_ms = 500) {
        Bytes got;
        const auto start = Clock::now();
        uint8_t buf[4096];
        while (got.size() < want) {
            const long left = timeout_ms - ms_since(start);
            if (left <= 0) break;
            const long n = pty_->read_some(buf, sizeof buf, static_cast<int>(left));
            if (n < 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    // True when nothing reaches the peer for quiet_ms.
    bool peer_silent(int quiet_ms = 100) { return peer_receive(1, quiet_ms).empty(); }

    Chunk read_chunk() { return take_chunk(link_); }

    PortDir dir_;
    std::unique_ptr<sim::PseudoTerminal> pty_;
    CPkMifare232 link_;  // destroyed first: closes before the pty goes
};

}  // namespace pkm::test

#endif
