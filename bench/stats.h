// Timing helpers shared by the benchmarks: a clock in microseconds and a
// one-line summary (median, p99, max) of a set of samples.
#ifndef PKM_BENCH_STATS_H
#define PKM_BENCH_STATS_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pkm::bench {

using Clock = std::chrono::steady_clock;

inline double us_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// Nearest-rank percentile of sorted samples.
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

// Prints "name  n=..  median .. ms  p99 .. ms  max .. ms  (target)".
inline void report(const char* name, std::vector<double> samples_us, const char* target) {
    std::sort(samples_us.begin(), samples_us.end());
    if (samples_us.empty()) {
        std::printf("%-44s no samples\n", name);
        return;
    }
    std::printf("%-44s n=%-4zu median %8.3f ms   p99 %8.3f ms   max %8.3f ms   (%s)\n", name,
                samples_us.size(), percentile(samples_us, 50) / 1000, percentile(samples_us, 99) / 1000,
                samples_us.back() / 1000, target);
    std::fflush(stdout);
}

// "--samples N" on the command line, else `fallback`.
inline int samples_arg(int argc, char** argv, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--samples") == 0) return std::max(1, std::atoi(argv[i + 1]));
    }
    return fallback;
}

}  // namespace pkm::bench

#endif
