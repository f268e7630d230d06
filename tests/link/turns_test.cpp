// Turns on a link: calls run in the order they drew their tickets, closes go
// ahead of every waiting call, and never two at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/Turns.h"

namespace pkm::test {
namespace {

using api::Turns;
using Kind = Turns::Kind;

// Threads queue up one at a time, each only once the one before has drawn
// its ticket, while the test holds the turn; then the test lets go and
// the order in which they ran is compared with the order they came in.
std::vector<std::string> run_queue(const std::vector<std::pair<std::string, Kind>>& arrivals) {
    Turns turns;
    std::vector<std::string> ran;
    std::mutex ran_lock;
    std::vector<std::thread> threads;
    {
        Turns::Turn held(turns);
        for (const auto& a : arrivals) {
            const unsigned before = turns.outstanding();
            threads.emplace_back([&turns, &ran, &ran_lock, a] {
                Turns::Turn turn(turns, a.second);
                std::lock_guard<std::mutex> lock(ran_lock);
                ran.push_back(a.first);
            });
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (turns.outstanding() == before && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Some time for a lock that is not fair to let a later one pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& t : threads) t.join();
    return ran;
}

TEST(Turns, CallsRunInTheOrderTheyCame) {
    std::vector<std::pair<std::string, Kind>> arrivals;
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        arrivals.emplace_back("call " + std::to_string(i), Kind::kCall);
        expected.push_back("call " + std::to_string(i));
    }
    EXPECT_EQ(run_queue(arrivals), expected);
}

TEST(Turns, ClosesGoAheadOfWaitingCallsInTheirOwnOrder) {
    const std::vector<std::pair<std::string, Kind>> arrivals = {
        {"call a", Kind::kCall},   {"call b", Kind::kCall}, {"close 1", Kind::kClose},
        {"call c", Kind::kCall},   {"close 2", Kind::kClose},
    };
    const std::vector<std::string> expected = {"close 1", "close 2", "call a", "call b", "call c"};
    EXPECT_EQ(run_queue(arrivals), expected);
}

// A close drawn while nothing runs does not wait; a call after it waits
// until it has run.
TEST(Turns, ACloseWithNothingAheadRunsAtOnce) {
    Turns turns;
    std::atomic<bool> call_ran{false};
    std::thread call;
    {
        Turns::Ticket close(turns, Kind::kClose);
        call = std::thread([&] {
            Turns::Turn turn(turns);
            call_ran = true;
        });
        while (turns.outstanding() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(call_ran.load()) << "a call ran while a close waited for its turn";
        close.wait();  // nothing runs: at once
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(call_ran.load()) << "a call ran during the close's turn";
    }
    call.join();
    EXPECT_TRUE(call_ran.load());
}

// Many threads, calls and closes mixed: never two turns at once, and every
// ticket is served (nothing hangs).
TEST(Turns, OneAtATimeUnderLoad) {
    Turns turns;
    int inside = 0;  // not atomic: the sanitizer sees two turns at once
    std::atomic<int> overlaps{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                Turns::Turn turn(turns, (t + i) % 7 == 0 ? Kind::kClose : Kind::kCall);
                if (++inside != 1) ++overlaps;
                std::this_thread::yield();
                --inside;
                ++done;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(done.load(), 16 * 300);
    EXPECT_EQ(turns.outstanding(), 0u);
}

}  // namespace
}  // namespace pkm::test
