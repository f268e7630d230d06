// Several readers in one process through handles: each handle its own link,
// port, turns and owed answers; the default handle is the 14 functions'.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimLink.h"

namespace pkm::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string last_error() {
    char buf[512];
    const std::size_t n = pkm_last_error(buf, sizeof buf);
    EXPECT_LT(n, sizeof buf);
    return buf;
}

std::string device_of(pkm_reader* r) {
    char buf[4096];
    pkm_device(r, buf, sizeof buf);
    return buf;
}

// Frees a handle at the end of a scope.
struct Handle {
    pkm_reader* r = nullptr;
    ~Handle() { pkm_free(r); }
};

// One simulated reader per handle, each with its own version bytes; the
// library's default link stays closed unless a test opens it.
class Readers : public ::testing::Test {
protected:
    void start(int count) {
        for (int i = 0; i < count; ++i) {
            sim::Options o;
            o.version = {static_cast<uint8_t>(0x20 + i), static_cast<uint8_t>(0x40 + i),
                         static_cast<uint8_t>(0x60 + i)};
            sims_.push_back(std::make_unique<sim::Simulator>(o));
            ASSERT_TRUE(sims_.back()->start());
            ports_.link(port_number(i + 1), sims_.back()->device());
        }
    }
    void TearDown() override { Pelk_232_closecom(); }
    static std::string port_text(int i) { return std::to_string(port_number(i + 1)); }

    PortDir ports_;
    std::vector<std::unique_ptr<sim::Simulator>> sims_;
};

// Reader i's tag in every block it writes: its number, the round, the block.
Bytes tagged(int reader, int round, int block) {
    Bytes d(16);
    for (int j = 0; j < 16; ++j)
        d[j] = static_cast<uint8_t>(j == 0 ? 0xA0 + reader : j == 1 ? round : j == 2 ? block : reader * 16 + j);
    return d;
}

// Eight readers at once, one thread each, every one writing and reading
// back blocks tagged with its own number. Reader 0 gets a fault on every
// request; it may fail, but what it reports as success is its own, and no
// other reader fails or sees anything but its own data and version.
TEST_F(Readers, EightAtOnceWithFaultsOnOne) {
    constexpr int kReaders = 8;
    start(kReaders);
    std::array<Handle, kReaders> h;
    for (int i = 0; i < kReaders; ++i) {
        ASSERT_EQ(pkm_open(port_text(i).c_str(), &h[i].r), 0) << last_error();
        ASSERT_NE(h[i].r, nullptr);
    }
    const sim::Fault faults[] = {sim::Fault::kBadChecksum, sim::Fault::kNoReply,
                                 sim::Fault::kWrongAck,    sim::Fault::kForeignFrame,
                                 sim::Fault::kStaleBefore, sim::Fault::kSilence,
                                 sim::Fault::kShortReply,  sim::Fault::kLateReply};
    std::atomic<bool> faulted_done{false};
    std::atomic<int> faulted_ok{0};
    auto run = [&](int id) {
        pkm_reader* r = h[id].r;
        sim::Simulator& s = *sims_[id];
        const std::array<uint8_t, 3> own_version{static_cast<uint8_t>(0x20 + id),
                                                 static_cast<uint8_t>(0x40 + id),
                                                 static_cast<uint8_t>(0x60 + id)};
            for (int round = 0;; ++round) {
            if (id == 0 && round == static_cast<int>(std::size(faults))) break;
            if (id != 0 && round >= 10 && faulted_done.load()) break;
            const int block = 4 + round % 3;
            const Bytes data = tagged(id, round, block);
            if (id == 0) s.inject(faults[round]);
            const uint8_t w = pkm_writecard(r, block, 1, 0, 0, kFactoryKey.data(), 16, data.data());
            uint8_t got[90] = {};
            int32_t len = 16;
            const uint8_t rd = pkm_readcard(r, block, 1, 0, 0, kFactoryKey.data(), &len, got);
            uint8_t ver[3] = {};
            const uint8_t v = pkm_getdvver(r, ver);
            if (id != 0) {
                EXPECT_EQ(w, 0) << "reader " << id << " round " << round;
                EXPECT_EQ(rd, 0) << "reader " << id << " round " << round;
                EXPECT_EQ(len, 16);
                EXPECT_EQ(Bytes(got, got + 16), data) << "reader " << id << " round " << round;
                EXPECT_EQ(v, 0);
                EXPECT_EQ((std::array<uint8_t, 3>{ver[0], ver[1], ver[2]}), own_version);
                continue;
            }
            if (rd == 0) {
                ++faulted_ok;
                ASSERT_EQ(len, 16);
                const Bytes read(got, got + 16);
                // Its own block: the data just written, or (when that write
                // failed) what the block held before, never another's.
                EXPECT_EQ(read[0], 0xA0) << "round " << round;
                EXPECT_EQ(read[2], block) << "round " << round;
                if (w == 0) {
                    EXPECT_EQ(read, data) << "round " << round;
                }
            }
            if (v == 0) {
                EXPECT_EQ((std::array<uint8_t, 3>{ver[0], ver[1], ver[2]}), own_version);
            }
        }
        if (id == 0) faulted_done = true;
    };
    // Reader 0's blocks first hold its own tag, so that any block it reads
    // is recognisably its own.
    for (int b = 4; b < 7; ++b) {
        const Bytes d = tagged(0, 255, b);
        ASSERT_EQ(pkm_writecard(h[0].r, b, 1, 0, 0, kFactoryKey.data(), 16, d.data()), 0);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) threads.emplace_back(run, i);
    for (std::thread& t : threads) t.join();
    EXPECT_GT(faulted_ok.load(), 0) << "the faulted reader never read at all";
    // The faulted reader comes back: no fault, its own answers.
    uint8_t ver[3];
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    uint8_t v = 1;
    while (Clock::now() < give_up && (v = pkm_getdvver(h[0].r, ver)) != 0) {
    }
    EXPECT_EQ(v, 0);
    EXPECT_EQ(ver[0], 0x20);
}

// Each handle holds its port: a second handle, or the default link, on the
// same device is refused and says so; closing lets the next one in.
TEST_F(Readers, EachHandleHoldsItsPort) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine opens a COM port any number of times";
#endif
    start(1);
    Handle a, b;
    ASSERT_EQ(pkm_open(port_text(0).c_str(), &a.r), 0) << last_error();
    EXPECT_EQ(pkm_open(port_text(0).c_str(), &b.r), 1);
    EXPECT_EQ(b.r, nullptr);
    EXPECT_NE(last_error().find("is held by another program or link"), std::string::npos)
        << last_error();
    EXPECT_EQ(Pelk_232_opencom(port_number(1)), 1);
    EXPECT_EQ(pkm_close(a.r), 0);
    ASSERT_EQ(pkm_open(port_text(0).c_str(), &b.r), 0) << last_error();
    uint8_t ver[3];
    EXPECT_EQ(pkm_getdvver(b.r, ver), 0);
    EXPECT_EQ(pkm_getdvver(a.r, ver), 1) << "a closed handle stays closed";
}

// What pkm_open takes and what it says when it fails; the error text is
// the calling thread's own.
TEST_F(Readers, OpenByNumberOrPathAndItsErrors) {
    start(1);
    Handle h;
    EXPECT_EQ(pkm_open(nullptr, &h.r), 7);
    EXPECT_EQ(pkm_open("1", nullptr), 7);
    EXPECT_EQ(pkm_open("", &h.r), 1);
    EXPECT_EQ(h.r, nullptr);
    EXPECT_EQ(pkm_open("-4", &h.r), 1);
    EXPECT_EQ(last_error(), "port -4 names no device");
    EXPECT_EQ(pkm_open("99999999999", &h.r), 1);
    EXPECT_EQ(last_error(), "port 99999999999 names no device");
#ifndef _WIN32
    const std::string missing = ports_.path() + "/nothing-here";
    EXPECT_EQ(pkm_open(missing.c_str(), &h.r), 1);
    EXPECT_EQ(last_error(), missing + " does not exist");
    // Another thread's failure is not this thread's.
    std::thread([] {
        pkm_reader* r = nullptr;
        EXPECT_EQ(pkm_open("/dev/null", &r), 1);
        EXPECT_EQ(last_error(), "/dev/null is not a serial line");
    }).join();
    EXPECT_EQ(last_error(), missing + " does not exist");
    // By the simulator's own device path.
    ASSERT_EQ(pkm_open(sims_[0]->device().c_str(), &h.r), 0) << last_error();
    EXPECT_EQ(device_of(h.r), sims_[0]->device());
    EXPECT_EQ(last_error(), "");
    uint8_t ver[3];
    EXPECT_EQ(pkm_getdvver(h.r, ver), 0);
    pkm_close(h.r);
    EXPECT_EQ(device_of(h.r), "");
    EXPECT_EQ(pkm_getdvver(h.r, ver), 1);
    // By number, again on the same handle.
    ASSERT_EQ(pkm_reopen(h.r, port_text(0).c_str()), 0) << last_error();
    EXPECT_EQ(device_of(h.r), ports_.path() + "/com" + port_text(0));
    EXPECT_EQ(pkm_reopen(h.r, port_text(0).c_str()), 1) << "an open handle stays open";
    EXPECT_EQ(pkm_getdvver(h.r, ver), 0);
#else
    ASSERT_EQ(pkm_open(port_text(0).c_str(), &h.r), 0) << last_error();
    EXPECT_EQ(device_of(h.r), "\\\\.\\COM" + port_text(0));
    pkm_close(h.r);
    ASSERT_EQ(pkm_reopen(h.r, ("COM" + port_text(0)).c_str()), 0) << last_error();
    EXPECT_EQ(device_of(h.r), "\\\\.\\COM" + port_text(0));
    pkm_close(h.r);
    ASSERT_EQ(pkm_reopen(h.r, ("\\\\.\\com" + port_text(0)).c_str()), 0) << last_error();
    uint8_t ver[3];
    EXPECT_EQ(pkm_getdvver(h.r, ver), 0);
#endif
    EXPECT_STREQ(pkm_version(), PKM_VERSION_STRING);
}

// The default handle is the 14 functions' link: what one opens or closes,
// the other sees. Freeing it only closes it.
TEST_F(Readers, TheDefaultHandleIsTheLibrarysLink) {
    start(1);
    pkm_reader* d = pkm_default();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(pkm_default(), d);
    uint8_t ver[3];
    EXPECT_EQ(pkm_getdvver(d, ver), 1);
    ASSERT_EQ(Pelk_232_opencom(port_number(1)), 0);
    EXPECT_EQ(pkm_getdvver(d, ver), 0);
    EXPECT_EQ(ver[0], 0x20);
    EXPECT_EQ(pkm_opencom(d, port_number(1)), 1) << "already open";
    pkm_close(d);
    EXPECT_EQ(Pelk_232_getdvver(ver), 1);
    ASSERT_EQ(pkm_opencom(d, port_number(1)), 0);
    EXPECT_EQ(Pelk_232_getdvver(ver), 0);
    pkm_free(d);
    EXPECT_EQ(Pelk_232_getdvver(ver), 1);
    EXPECT_EQ(Pelk_232_opencom(port_number(1)), 0) << "the default handle is still there";
    EXPECT_EQ(pkm_getdvver(nullptr, ver), 1);
    EXPECT_EQ(pkm_close(nullptr), 0);
    pkm_free(nullptr);
}

// Closing one handle from another thread ends the call in progress on it,
// and only on it: a call on another handle runs on undisturbed.
TEST_F(Readers, CloseEndsOnlyItsOwnHandlesCall) {
    start(2);
    Handle a, b;
    ASSERT_EQ(pkm_open(port_text(0).c_str(), &a.r), 0) << last_error();
    ASSERT_EQ(pkm_open(port_text(1).c_str(), &b.r), 0) << last_error();
    sims_[1]->set_gap_ms(600);  // b's call is in progress when a closes
    auto on_a = std::async(std::launch::async, [&] { return pkm_lightbeepdv(a.r, 1, 0, 5); });
    auto on_b = std::async(std::launch::async, [&] {
        uint8_t ver[3];
        const uint8_t r = pkm_getdvver(b.r, ver);
        return r == 0 && ver[0] == 0x21 ? 0 : 100 + r;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Asking which device a has open does not wait for its 3 s beep.
    const auto asked = Clock::now();
#ifdef _WIN32
    EXPECT_EQ(device_of(a.r), "\\\\.\\COM" + port_text(0));
#else
    EXPECT_EQ(device_of(a.r), ports_.path() + "/com" + port_text(0));
#endif
    EXPECT_LT(ms_since(asked), 1000);
    const auto t0 = Clock::now();
    EXPECT_EQ(pkm_close(a.r), 0);
    ASSERT_EQ(on_a.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(on_a.get(), 1);
    EXPECT_EQ(on_b.get(), 0);
}

}  // namespace
}  // namespace pkm::test
