// The soak, bounded for CTest: a few hundred calls from a fixed seed, faults
// on consecutive calls, in about a minute. A longer run is bench/bench_soak;
// the mutation checks (soak_mutant_test) run the same soak against the
// library with one resynchronisation rule taken out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "Soak.h"

namespace pkm::soak {
namespace {

TEST(Soak, NoSuccessIsBuiltFromAnotherRequestsAnswer) {
    Config config;
    config.calls = 160;
    const Report r = run(config);
    std::printf("%s", summary(r).c_str());
    EXPECT_EQ(r.calls, config.calls);
    EXPECT_GT(r.faulted, config.calls / 5);
    EXPECT_GT(r.successes, config.calls / 3) << "too few calls went through to judge";
    EXPECT_EQ(r.wrong_results, 0);
    EXPECT_EQ(r.over_bound, 0);
    EXPECT_TRUE(r.memory_consistent);
    EXPECT_EQ(r.fds_before, r.fds_after) << "descriptor leak";
    EXPECT_EQ(r.threads_before, r.threads_after) << "thread leak";
}

}  // namespace
}  // namespace pkm::soak
