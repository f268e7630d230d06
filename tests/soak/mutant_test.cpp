// Mutation checks: this program is linked against the library with one
// resynchronisation rule taken out (PKM_MUTANT names which). The soak must
// find a wrong result, or the rule is not what keeps the results right.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "Soak.h"

namespace pkm::soak {
namespace {

TEST(Mutant, TheSoakCatchesIt) {
    Config config;
    config.calls = 300;
    config.stop_at_first_wrong = true;
    // The commands and faults that bring the rule into play, so that the
    // mutant is caught within a few dozen calls.
    config.commands = {1, 2, 10, 11};  // version, state, write, read
    // Answers within the bound: every wrong result counts.
    config.max_late_ms = 3500;
    config.noise_percent = 0;
    if (std::strcmp(PKM_MUTANT, "foreign_code_check") == 0) {
        config.kinds = {"reply of another command first", "late reply"};
    } else if (std::strcmp(PKM_MUTANT, "noise_settles_nothing") == 0) {
        // Noise while a late reply is awaited, as the next requests of its
        // command go out.
        config.commands = {10, 11};
        config.kinds = {"late reply"};
        config.noise_percent = 80;
        config.noise_within_ms = 900;
    } else if (std::strcmp(PKM_MUTANT, "own_ack_before_reply") == 0) {
        // A repeated reply comes before any acknowledgement of a request
        // the reader does not answer.
        config.kinds = {"reply sent twice", "silence"};
    } else {
        config.kinds = {"late acknowledgement", "late reply", "silence"};
    }
    config.fault_percent = 50;
    const Report r = run(config);
    std::printf("mutant %s: %s", PKM_MUTANT, summary(r).c_str());
    EXPECT_GT(r.wrong_results, 0) << "the soak did not notice the mutant";
}

}  // namespace
}  // namespace pkm::soak
