// Timing cases that hold on a loaded machine. A case that depends on the
// scheduler (bytes a few tens of milliseconds apart must arrive as separate
// chunks, or together) measures the lateness it actually got: how late a
// probe thread at the receiver's priority woke from 1 ms sleeps, and how
// late the case's own timed steps ran. An attempt later than the case's
// tolerance (from its pauses: see tolerance_for) means nothing either way; it is run again, up to 3
// times, and then the case is skipped with the figures. Within the tolerance the attempt's verdict
// stands: a failure then is the code's.
#ifndef PKM_TESTS_SUPPORT_TIMING_H
#define PKM_TESTS_SUPPORT_TIMING_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace pkm::test {

class LatenessProbe {
public:
    LatenessProbe() : thread_([this] { run(); }) {}
    ~LatenessProbe() { stop(); }
    LatenessProbe(const LatenessProbe&) = delete;
    LatenessProbe& operator=(const LatenessProbe&) = delete;

    // Stops the probe; its worst overshoot of a 1 ms sleep, in ms.
    double stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return worst_ms_;
    }

private:
    void run() {
        platform::lower_current_thread_priority();  // as the receiver
        // The first sleeps of a new thread are slow under Wine, whatever the
        // load: they do not count.
        for (int warm_up = 0; !stop_; ++warm_up) {
            const auto before = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const double took =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
                    .count();
            if (warm_up >= 3) worst_ms_ = std::max(worst_ms_, took - 1.0);
        }
    }

    std::atomic<bool> stop_{false};
    double worst_ms_ = 0;
    std::thread thread_;
};

enum class TimingVerdict { kPassed, kFailed, kTooLate };

struct TimingResult {
    TimingVerdict verdict = TimingVerdict::kTooLate;
    std::string failure;  // of the attempt that counted
    std::string figures;  // lateness of every attempt
};

// How late a case may run and still mean something: the receiver (as the
// probe measures it) must not be later than the shortest pause that has to
// end a chunk, less a margin; the case's own timed steps (the peer) must not
// stretch a pause that must not end a chunk up to the 20 ms silence.
struct Tolerance {
    double receiver_ms;
    double own_ms;
};

// The tolerance for pauses (in ms) of which those of at least `ends_at` ms
// must end a chunk and the shorter ones must not.
inline Tolerance tolerance_for(const std::vector<int>& pauses, int ends_at) {
    Tolerance t{30, 15};
    for (int p : pauses) {
        if (p <= 0) continue;
        if (p >= ends_at) {
            t.receiver_ms = std::min(t.receiver_ms, p - 5.0);
        } else {
            t.own_ms = std::min(t.own_ms, 20.0 - p - 4.0);
        }
    }
    return t;
}

// Runs attempt(double* own_late_ms) -> std::string (the failure, empty when
// the attempt passed; *own_late_ms the worst lateness of its own timed
// steps) until one is within the tolerance, at most 1 + reruns times.
template <class Attempt>
TimingResult judge_timing(Tolerance tolerance, Attempt attempt, int reruns = 3) {
    TimingResult r;
    for (int i = 0; i <= reruns; ++i) {
        double own = 0;
        LatenessProbe probe;
        const std::string failure = attempt(&own);
        const double late = probe.stop();
        char line[128];
        std::snprintf(line, sizeof line, "%sattempt %d: receiver %.1f ms, peer %.1f ms late",
                      i == 0 ? "" : ", ", i + 1, late, own);
        r.figures += line;
        if (late <= tolerance.receiver_ms && own <= tolerance.own_ms) {
            r.verdict = failure.empty() ? TimingVerdict::kPassed : TimingVerdict::kFailed;
            r.failure = failure;
            return r;
        }
    }
    char line[96];
    std::snprintf(line, sizeof line, " (tolerance: receiver %.0f ms, peer %.0f ms)",
                  tolerance.receiver_ms, tolerance.own_ms);
    r.figures += line;
    return r;
}

// Reports a result as the case's outcome: a failure fails it, a machine
// too late for every attempt skips it.
inline void report_timing(const TimingResult& r) {
    if (r.verdict == TimingVerdict::kFailed) ADD_FAILURE() << r.failure << " [" << r.figures << "]";
    if (r.verdict == TimingVerdict::kTooLate)
        GTEST_SKIP() << "the machine was too late for this case to mean anything: " << r.figures;
    if (r.verdict == TimingVerdict::kPassed && r.figures.find("attempt 2") != std::string::npos)
        std::printf("passed after reruns: %s\n", r.figures.c_str());
}

}  // namespace pkm::test

#endif
