// The soak's long run: the same calls and faults as the soak test, as many
// as asked for, from a given seed.
//   bench_soak [--calls N] [--seed S] [--faults PERCENT] [--late MS] [--noise PERCENT]
//              [--verbose]
// --faults is the share of all calls that get a fault (consecutive calls
// included); --late the longest lateness of a late answer (default 5000);
// --noise the share of calls before which line noise is put on the line at
// a random moment (default 30).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Soak.h"

int main(int argc, char** argv) {
    pkm::soak::Config config;
    config.calls = 10000;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (std::strcmp(argv[i], "--calls") == 0 && more) {
            config.calls = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--seed") == 0 && more) {
            config.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (std::strcmp(argv[i], "--faults") == 0 && more) {
            config.fault_percent = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--late") == 0 && more) {
            config.max_late_ms = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--noise") == 0 && more) {
            config.noise_percent = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--verbose") == 0) {
            config.verbose = true;
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--calls N] [--seed S] [--faults PERCENT] [--late MS] [--noise PERCENT] "
                "[--verbose]\n",
                argv[0]);
            return 2;
        }
    }
    if (config.max_late_ms < 1200) config.max_late_ms = 1200;
    std::printf(
        "soak: %d calls, seed %u, faults on %d %% of all calls, late answers up to %u ms, noise "
        "before %d %%\n",
        config.calls, config.seed, config.fault_percent, config.max_late_ms, config.noise_percent);
    const pkm::soak::Report r = pkm::soak::run(config);
    std::printf("%s", pkm::soak::summary(r).c_str());
    return r.clean() ? 0 : 1;
}
