// Misuse that must not crash or hang the host process: calls from several
// threads at once, closing the link under a running command, closing twice,
// null pointers. Runs under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CommandTable.h"
#include "SimLink.h"

namespace pkm::test {
namespace {

using F = sim::Fault;
using Clock = std::chrono::steady_clock;

class Misuse : public SimLink {};

TEST_F(Misuse, NullPointersGiveSevenBeforeAnythingIsSent) {
    const uint8_t* key = kFactoryKey.data();
    uint8_t buf[90];
    uint8_t byte = 0;
    int32_t len = 16;
    struct Row {
        const char* what;
        std::function<uint8_t()> call;
    };
    const Row rows[] = {
        {"getdvver", [] { return Pelk_232_getdvver(nullptr); }},
        {"getdvstate", [] { return Pelk_232_getdvstate(nullptr); }},
        {"logondv", [] { return Pelk_232_logondv(nullptr); }},
        {"initdvpwd", [] { return Pelk_232_initdvpwd(nullptr); }},
        {"changedvpwd old", [key] { return Pelk_232_changedvpwd(nullptr, key); }},
        {"changedvpwd new", [key] { return Pelk_232_changedvpwd(key, nullptr); }},
        {"getcardtype type", [&] { return Pelk_232_getcardtype(0, nullptr, buf); }},
        {"getcardtype info", [&] { return Pelk_232_getcardtype(0, &byte, nullptr); }},
        {"readcard key", [&] { return Pelk_232_readcard(4, 1, 0, 0, nullptr, &len, buf); }},
        {"readcard len", [&] { return Pelk_232_readcard(4, 1, 0, 0, key, nullptr, buf); }},
        {"readcard data", [&] { return Pelk_232_readcard(4, 1, 0, 0, key, &len, nullptr); }},
        {"writecard key", [&] { return Pelk_232_writecard(4, 1, 0, 0, nullptr, 16, buf); }},
        {"writecard data", [&] { return Pelk_232_writecard(4, 1, 0, 0, key, 16, nullptr); }},
        {"changepwd old", [key] { return Pelk_232_changepwd(4, 0, nullptr, key); }},
        {"changepwd new", [key] { return Pelk_232_changepwd(4, 0, key, nullptr); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(), 7);
    }
    EXPECT_EQ(len, 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sim().received().empty()) << "something was sent";

    // Nothing to write needs no data.
    EXPECT_NE(Pelk_232_writecard(4, 0, 0, 0, key, 0, nullptr), 7);
    EXPECT_EQ(sim().requests_handled(), 1u);

    // A closed link still answers 1 first.
    Pelk_232_closecom();
    EXPECT_EQ(Pelk_232_getdvver(nullptr), 1);
}

// Pelk_232_closecom from another thread while a command waits for the
// reader: the command ends at once with 1, the link closes, nothing that
// command still uses is freed under it.
TEST_F(Misuse, CloseEndsARunningCommandPromptly) {
    struct Row {
        const char* what;
        F fault;
        std::function<uint8_t()> call;
    };
    uint8_t buf[90];
    const Row rows[] = {
        {"getdvver waiting for the acknowledgement", F::kSilence,
         [&] { return Pelk_232_getdvver(buf); }},
        {"getdvstate waiting for the reply", F::kNoReply,
         [&] { return Pelk_232_getdvstate(buf); }},
        {"resetdv waiting for the acknowledgement", F::kSilence, [] { return Pelk_232_resetdv(); }},
        {"changepwd waiting for the reply", F::kNoReply,
         [] { return Pelk_232_changepwd(5, 0, kFactoryKey.data(), kNewKey.data()); }},
        {"lightbeepdv in its 58 s wait", F::kNone,
         [] { return Pelk_232_lightbeepdv(1, 255, 0); }},
    };
    Pelk_232_closecom();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(Pelk_232_opencom(kPort), 0);
        sim().inject(r.fault);
        auto running = std::async(std::launch::async, r.call);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto t0 = Clock::now();
        EXPECT_EQ(Pelk_232_closecom(), 0);
        ASSERT_EQ(running.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
        EXPECT_LT(ms_since(t0), 500);
        EXPECT_EQ(running.get(), 1);
        EXPECT_EQ(Pelk_232_getdvstate(buf), 1) << "the link stays closed";
    }
    // And it opens again and works.
    ASSERT_EQ(Pelk_232_opencom(kPort), 0);
    EXPECT_EQ(Pelk_232_getdvver(buf), 0);
}

// Closes one after the other, and several at the same instant: the
// receiver is joined once (two joins of one thread hung), nothing is freed
// twice.
TEST_F(Misuse, DoubleCloseIsHarmless) {
    EXPECT_EQ(Pelk_232_closecom(), 0);
    EXPECT_EQ(Pelk_232_closecom(), 0);
    constexpr int kClosers = 4;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Pelk_232_opencom(kPort), 0);
        std::atomic<int> waiting{kClosers};
        std::vector<std::thread> closers;
        for (int c = 0; c < kClosers; ++c)
            closers.emplace_back([&waiting] {
                // All start together, so that their checks of the open flag
                // overlap.
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                EXPECT_EQ(Pelk_232_closecom(), 0);
            });
        for (std::thread& t : closers) t.join();
        uint8_t ver[3];
        EXPECT_EQ(Pelk_232_getdvver(ver), 1);
    }
}

// Threads that open, close and command the link at random, for a while.
// Every call returns one of the codes it can give; nothing crashes, hangs
// or races (the sanitizers watch).
TEST_F(Misuse, StormOfOpensClosesAndCommands) {
    constexpr int kThreads = 4;
    const auto until = Clock::now() + std::chrono::milliseconds(2500);
    std::atomic<int> calls{0}, bad{0};
    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        uint8_t buf[90];
        while (Clock::now() < until) {
            uint8_t r = 0;
            bool ok = true;
            switch (rng() % 6) {
                case 0:
                    r = Pelk_232_opencom(kPort);
                    ok = r == 0 || r == 1;
                    break;
                case 1:
                    r = Pelk_232_closecom();
                    ok = r == 0;
                    break;
                case 2:
                    r = Pelk_232_getdvver(buf);
                    ok = r == 0 || r == 1 || r == 6;
                    break;
                case 3: {
                    int32_t len = 16;
                    r = Pelk_232_readcard(4, 1, 0, 0, kFactoryKey.data(), &len, buf);
                    ok = r == 0 || r == 1 || r == 2 || r == 4 || r == 6;
                    break;
                }
                case 4:
                    r = Pelk_232_sleepdv(1);
                    ok = r == 0 || r == 1 || r == 6;
                    break;
                default:
                    r = Pelk_232_lightbeepdv(0, 0, 0);
                    ok = r == 0 || r == 1 || r == 6;
                    break;
            }
            ++calls;
            if (!ok) {
                ++bad;
                ADD_FAILURE() << "unexpected result " << int(r);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, 1234u + i);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(calls.load(), 20);

    // Whatever state the storm left: the link can be closed, opened and used.
    Pelk_232_closecom();
    ASSERT_EQ(Pelk_232_opencom(kPort), 0);
    uint8_t ver[3];
    EXPECT_EQ(Pelk_232_getdvver(ver), 0);
}

// Sixteen threads open, close and command the link: every close returns
// within one exchange's bound (about 2.1 s; it goes ahead of the calls that
// wait and ends the one in progress), however many calls are waiting.
TEST_F(Misuse, CloseReturnsWithinOneExchangeDuringAStorm) {
    constexpr int kThreads = 16;
    constexpr double kExchangeBoundMs = 2100;
    const auto until = Clock::now() + std::chrono::milliseconds(4000);
    std::atomic<int> closes{0};
    std::mutex worst_lock;
    double worst_ms = 0;
    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        uint8_t buf[90];
        while (Clock::now() < until) {
            switch (rng() % 4) {
                case 0:
                    Pelk_232_opencom(kPort);
                    break;
                case 1: {
                    const auto t0 = Clock::now();
                    EXPECT_EQ(Pelk_232_closecom(), 0);
                    const double ms = ms_since(t0);
                    ++closes;
                    std::lock_guard<std::mutex> lock(worst_lock);
                    worst_ms = std::max(worst_ms, ms);
                    break;
                }
                case 2:
                    Pelk_232_getdvver(buf);
                    break;
                default: {
                    int32_t len = 16;
                    Pelk_232_readcard(4, 1, 0, 0, kFactoryKey.data(), &len, buf);
                    break;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, 777u + i);
    for (std::thread& t : threads) t.join();
    EXPECT_GT(closes.load(), kThreads);
    EXPECT_LT(worst_ms, kExchangeBoundMs) << closes.load() << " closes";
    Pelk_232_closecom();
    ASSERT_EQ(Pelk_232_opencom(kPort), 0);
    uint8_t ver[3];
    EXPECT_EQ(Pelk_232_getdvver(ver), 0);
}

}  // namespace
}  // namespace pkm::test
