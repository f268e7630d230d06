// Turns in a storm: THREADS threads (16 by default) open, close and command
// the library's one link on the simulated reader at random for SECONDS.
// Every call's start and end are recorded. Calls on the link run one at a
// time, so the order in which they ended is the order in which they ran, and
// a call's turn began when the call before it in that order ended (or when
// it was made, if later). So each call's wait (from its start to its turn)
// and its time on the link are known, and so are the calls that ran during
// its wait: those made before it, and closes, which go ahead by design, are
// "ahead" of it; any other is a call that passed it. Printed: the longest
// wait, next to the sum of the calls ahead of that call (their time on the
// link, an open's 100 ms settle included); the largest excess of a wait over
// its calls ahead; how many calls were passed; and the longest close.
//   bench_turns [--threads N] [--seconds S] [--seed S]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PkMifare232.h"
#include "PortDir.h"
#include "sim/ReaderSim.h"
#include "stats.h"

namespace {

using pkm::bench::Clock;
constexpr int kPort = 1;
const uint8_t kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr double kTieUs = 2000;

enum class Op { kOpen, kClose, kVersion, kRead };
const char* name_of(Op op) {
    switch (op) {
        case Op::kOpen: return "opencom";
        case Op::kClose: return "closecom";
        case Op::kVersion: return "getdvver";
        default: return "readcard";
    }
}

struct Call {
    Op op;
    double start_us, end_us;
    double turn_us = 0;  // when its turn began
};

}  // namespace

int main(int argc, char** argv) {
    int threads = 16;
    double seconds = 10;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seed")) seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    pkm::test::PortDir dir;
    pkm::sim::Simulator sim;
    if (!sim.start()) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    dir.link(kPort, sim.device());

    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::mutex calls_lock;
    std::vector<Call> calls;
    calls.reserve(100000);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::mt19937 rng(seed * 1000u + static_cast<unsigned>(t));
            std::vector<Call> mine;
            uint8_t buf[90];
            while (Clock::now() < until) {
                // Mostly commands; opens and closes often enough that the
                // link changes hands all the time.
                const unsigned pick = rng() % 8;
                const Op op = pick == 0 ? Op::kOpen : pick == 1 ? Op::kClose
                              : pick < 5 ? Op::kVersion : Op::kRead;
                Call c{op, pkm::bench::us_between(t0, Clock::now()), 0};
                switch (op) {
                    case Op::kOpen: Pelk_232_opencom(kPort); break;
                    case Op::kClose: Pelk_232_closecom(); break;
                    case Op::kVersion: Pelk_232_getdvver(buf); break;
                    case Op::kRead: {
                        int32_t len = 16;
                        Pelk_232_readcard(4, 1, 0, 0, kKey, &len, buf);
                        break;
                    }
                }
                c.end_us = pkm::bench::us_between(t0, Clock::now());
                mine.push_back(c);
            }
            std::lock_guard<std::mutex> lock(calls_lock);
            calls.insert(calls.end(), mine.begin(), mine.end());
        });
    for (std::thread& t : pool) t.join();
    Pelk_232_closecom();

    // In the order they ran.
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.end_us < b.end_us; });
    double previous_end = 0;
    for (Call& c : calls) {
        c.turn_us = std::max(c.start_us, previous_end);
        previous_end = c.end_us;
    }
    double longest_wait = 0, ahead_of_longest = 0, worst_excess = -1e18, worst_close = 0;
    std::size_t longest_index = 0, passed = 0;
    std::vector<double> waits, close_times;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        const double wait = c.turn_us - c.start_us;
        waits.push_back(wait);
        // Calls that ran during its wait: those ended after it was made and
        // before its turn, in the run order just before it.
        double ahead = 0;
        bool was_passed = false;
        for (std::size_t j = i; j-- > 0;) {
            const Call& a = calls[j];
            if (a.end_us <= c.start_us) break;
            const double on_link = a.end_us - std::max(a.turn_us, c.start_us);
            // Calls that start or end within kTieUs of each other cannot be
            // told apart by their times (a thread takes its time stamp a
            // little after its call returned): such a pair is not a pass.
            const bool tie = a.start_us <= c.start_us + kTieUs || a.end_us + kTieUs >= c.end_us;
            if (tie || a.op == Op::kClose) {
                ahead += on_link;
            } else {
                if (!was_passed && std::getenv("PKM_BENCH_DEBUG"))
                    std::printf("%s [%.1f..%.1f turn %.1f] passed by %s [%.1f..%.1f turn %.1f]\n",
                                name_of(c.op), c.start_us / 1000, c.end_us / 1000, c.turn_us / 1000,
                                name_of(a.op), a.start_us / 1000, a.end_us / 1000, a.turn_us / 1000);
                was_passed = true;
            }
        }
        if (was_passed) ++passed;
        if (wait > longest_wait) {
            longest_wait = wait;
            ahead_of_longest = ahead;
            longest_index = i;
        }
        worst_excess = std::max(worst_excess, wait - ahead);
        if (c.op == Op::kClose) {
            close_times.push_back(c.end_us - c.start_us);
            worst_close = std::max(worst_close, c.end_us - c.start_us);
        }
    }
    std::printf("%d threads, %.0f s, %zu calls\n", threads, seconds, calls.size());
    pkm::bench::report("wait for a turn", waits, "no more than the calls ahead");
    pkm::bench::report("closecom, whole call", close_times, "within one exchange's bound, 2.1 s");
    if (!calls.empty()) {
        std::printf("longest wait %.1f ms (a %s), the calls ahead of it took %.1f ms\n",
                    longest_wait / 1000, name_of(calls[longest_index].op), ahead_of_longest / 1000);
    }
    std::printf("largest wait beyond the calls ahead: %.2f ms; calls passed by a later one: %zu\n",
                worst_excess / 1000, passed);
    std::printf("longest closecom %.1f ms\n", worst_close / 1000);
    return 0;
}
