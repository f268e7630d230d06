// A soak of the exported functions against the simulated reader: all twelve
// commands in a random order from a fixed seed, a share of them hit by a
// fault injected at random. Shared by the bounded test in CTest and the
// longer run in bench/.
#ifndef PKM_TESTS_SOAK_SOAK_H
#define PKM_TESTS_SOAK_SOAK_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pkm::soak {

struct Config {
    uint32_t seed = 20261223;
    int calls = 200;
    int fault_percent = 30;  // of the calls after a clean call, those that get a fault
    bool verbose = false;    // one line per call on stdout
};

struct Report {
    int calls = 0;
    int faulted = 0;
    std::map<std::string, int> faults;  // by kind
    // Calls without a fault of their own that failed (right after a
    // faulted call, the most a fault may cost).
    int lost_to_earlier_fault = 0;
    int wrong_results = 0;     // a code or output other than the fault implies
    int over_bound = 0;        // calls that took longer than their bound
    int reopens = 0;           // after hang-ups
    double slowest_ms = 0;     // most a call took beyond its waits and writes
    bool memory_matches = false;
    long fds_before = 0, fds_after = 0;
    long threads_before = 0, threads_after = 0;
    std::vector<std::string> problems;  // the first few, for the test's output

    bool clean() const {
        return lost_to_earlier_fault == 0 && wrong_results == 0 && over_bound == 0 &&
               memory_matches && fds_before == fds_after && threads_before == threads_after;
    }
};

Report run(const Config& config);
// The figures, several lines.
std::string summary(const Report& r);

}  // namespace pkm::soak

#endif
