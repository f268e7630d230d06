// The soak, bounded for CTest: 200 calls from a fixed seed, under a minute.
// A longer run is bench/bench_soak.
#include <gtest/gtest.h>

#include <cstdio>

#include "Soak.h"

namespace pkm::soak {
namespace {

TEST(Soak, EveryFaultCostsAtMostItsOwnCall) {
    Config config;
    const Report r = run(config);
    std::printf("%s", summary(r).c_str());
    EXPECT_EQ(r.calls, config.calls);
    EXPECT_GT(r.faulted, config.calls / 10);
    EXPECT_EQ(r.wrong_results, 0);
    EXPECT_EQ(r.lost_to_earlier_fault, 0);
    EXPECT_EQ(r.over_bound, 0);
    EXPECT_TRUE(r.memory_matches);
    EXPECT_EQ(r.fds_before, r.fds_after) << "descriptor leak";
    EXPECT_EQ(r.threads_before, r.threads_after) << "thread leak";
}

}  // namespace
}  // namespace pkm::soak
