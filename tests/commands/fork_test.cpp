// A forked child and its parent's link: the child sees the link closed, and
// whatever it does with it (ends with exit(), closes it, opens one of its
// own) leaves the parent's line working and its port held exclusively.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "CPkMifare232.h"
#include "SimLink.h"

namespace pkm::test {
namespace {

class Fork : public SimLink {
protected:
    // Forks; the child runs `child`, which returns its exit status (0 when
    // all it checked held), and leaves by exit(), so that the library's
    // clean-up at exit runs too. Returns the child's exit status.
    template <typename Child>
    int in_child(Child child) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) std::exit(child());
        EXPECT_GT(pid, 0);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The parent's link still works: each block written reads back with
    // its own data, several times in a row.
    void parent_link_works() {
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("call " + std::to_string(i));
            Bytes data(16);
            for (int j = 0; j < 16; ++j) data[j] = static_cast<uint8_t>(0x40 + i * 16 + j);
            const int32_t block = 4 + i;
            EXPECT_EQ(Pelk_232_writecard(block, 1, 0, 0, kFactoryKey.data(), 16, data.data()), 0);
            uint8_t got[90] = {};
            int32_t len = 16;
            EXPECT_EQ(Pelk_232_readcard(block, 1, 0, 0, kFactoryKey.data(), &len, got), 0);
            EXPECT_EQ(len, 16);
            EXPECT_EQ(Bytes(got, got + 16), data);
        }
    }

    // No second opener gets the port while the parent holds it.
    void port_still_exclusive() {
        CPkMifare232 other;
        EXPECT_EQ(other.OpenPort(kPort), 0) << "the port was let go while the parent holds it";
        const int status = in_child([] {
            CPkMifare232 elsewhere;
            return elsewhere.OpenPort(kPort) == 0 ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "another process opened the port while the parent holds it";
    }
};

// Bits of a child's exit status: which of its checks failed.
constexpr int kCallNotRefused = 1;
constexpr int kCloseFailed = 2;
constexpr int kOpenTookPort = 4;

TEST_F(Fork, WhateverTheChildDoesTheParentKeepsItsLine) {
    struct Row {
        const char* what;
        int (*child)();
    };
    const Row rows[] = {
        {"child ends with exit()", [] { return 0; }},
        {"child calls the commands, then ends",
         [] {
             uint8_t ver[3];
             uint8_t state;
             int bad = 0;
             if (Pelk_232_getdvver(ver) != 1) bad |= kCallNotRefused;
             if (Pelk_232_getdvstate(&state) != 1) bad |= kCallNotRefused;
             return bad;
         }},
        {"child calls closecom",
         [] {
             int bad = Pelk_232_closecom() == 0 ? 0 : kCloseFailed;
             uint8_t ver[3];
             if (Pelk_232_getdvver(ver) != 1) bad |= kCallNotRefused;
             return bad;
         }},
        {"child opens the same port",
         [] {
             int bad = Pelk_232_opencom(kPort) == 1 ? 0 : kOpenTookPort;
             uint8_t ver[3];
             if (Pelk_232_getdvver(ver) != 1) bad |= kCallNotRefused;
             return bad;
         }},
        {"child closes its own link object's inherited copy",
         [] {
             CPkMifare232 mine;  // never opened: closing it touches nothing
             mine.ClosePort();
             return 0;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(in_child(row.child), 0);
        parent_link_works();
        port_still_exclusive();
    }
}

// A handle of the parent's: closed in the child, whatever the child does
// with it, and the parent's handle goes on working and holds its port.
TEST_F(Fork, AParentsHandleIsClosedInTheChild) {
    Pelk_232_closecom();
    pkm_reader* r = nullptr;
    ASSERT_EQ(pkm_open(std::to_string(kPort).c_str(), &r), 0);
    // A call waiting for its turn at the fork: its lock stays taken in the
    // child, which must not wait for it.
    std::thread beeping([r] { pkm_lightbeepdv(r, 0, 1, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int status = in_child([r] {
        uint8_t ver[3];
        int bad = 0;
        if (pkm_getdvver(r, ver) != 1) bad |= kCallNotRefused;
        if (pkm_reopen(r, "1") != 1) bad |= kOpenTookPort;
        if (pkm_close(r) != 0) bad |= kCloseFailed;
        pkm_free(r);
        return bad;
    });
    EXPECT_EQ(status, 0);
    beeping.join();
    uint8_t ver[3];
    EXPECT_EQ(pkm_getdvver(r, ver), 0);
    CPkMifare232 other;
    EXPECT_EQ(other.OpenPort(kPort), 0);
    pkm_free(r);
    EXPECT_EQ(other.OpenPort(kPort), 1);
}

// The link class used directly: in the child, ReadCom says "not open" and
// WriteCom sends nothing; the parent's receiver is not woken or stopped.
TEST_F(Fork, ChildSeesTheLinkClassClosed) {
    CPkMifare232 link;
    Pelk_232_closecom();
    ASSERT_EQ(link.OpenPort(kPort), 1);
    sim().clear_received();
    const int status = in_child([&link] {
        uint8_t buf[96];
        uint32_t len = 77;
        int bad = 0;
        if (link.ReadCom(buf, &len) != 1 || len != 77) bad |= kCallNotRefused;
        const uint8_t req[] = {0x02, 0x01, 0x00, 0xC4, 0x03};
        if (link.WriteCom(req, sizeof req) != 0) bad |= kCallNotRefused;
        if (link.ClosePort() != 1) bad |= kCloseFailed;
        return bad;  // exit() then runs link's destructor: nothing more
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(sim().received().empty()) << "the child wrote to the line";
    const uint8_t req[] = {0x02, 0x01, 0x00, 0xC4, 0x03};
    ASSERT_EQ(link.WriteCom(req, sizeof req), sizeof req);
    uint8_t buf[96];
    uint32_t len = 0;
    EXPECT_EQ(link.ReadCom(buf, &len), 0);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(buf[0], protocol::kAck);
    EXPECT_EQ(link.ReadCom(buf, &len), 0);
    EXPECT_EQ(len, 9u) << "the version reply";
    CPkMifare232 other;
    EXPECT_EQ(other.OpenPort(kPort), 0);
    link.ClosePort();
    EXPECT_EQ(other.OpenPort(kPort), 1) << "closed in the parent, the port is free";
}

}  // namespace
}  // namespace pkm::test
