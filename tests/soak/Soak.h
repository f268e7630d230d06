// A soak of the exported functions against the simulated reader: all twelve
// commands in a random order from a fixed seed, faults injected at random
// on any call, consecutive ones included, without waiting for the reader to
// catch up. Every answer is told apart from the others: each data block of
// the card holds distinct data, each write carries a sequence number of its
// own, the reader's version and state change before every call, and a
// share of the requests carries a wrong key or password. So a success built
// from another request's answer shows. Shared by the bounded test in CTest,
// the mutation checks and the longer run in bench/.
#ifndef PKM_TESTS_SOAK_SOAK_H
#define PKM_TESTS_SOAK_SOAK_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pkm::soak {

struct Config {
    uint32_t seed = 20261225;
    int calls = 200;
    int fault_percent = 35;     // of all calls, a call after a faulted one included
    unsigned max_late_ms = 5000;  // late answers come 1.2 s up to this long after their request
    // Line noise: before this share of the calls, 1 to 3 random bytes (never
    // 0x55) are put on the line at a random moment up to noise_within_ms later,
    // whatever the reader and the library are doing then.
    int noise_percent = 30;
    unsigned noise_within_ms = 1500;  // the latest moment of the noise after the call starts
    int wrong_key_percent = 15;   // of the card and password requests
    // Commands drawn from (indices into the soak's table, see Soak.cpp);
    // empty: all twelve.
    std::vector<int> commands;
    // Fault kinds drawn from (by name, see Soak.cpp); empty: all.
    std::vector<std::string> kinds;
    bool stop_at_first_wrong = false;  // for the mutation checks
    bool verbose = false;               // one line per call on stdout
};

struct Report {
    int calls = 0;
    int faulted = 0;
    std::map<std::string, int> faults;  // by kind
    // Calls without a fault of their own that failed: lost to earlier
    // faults (answers still owed, or a fault that landed on a later request).
    int lost_to_earlier_fault = 0;
    int successes = 0;
    // A success whose outputs are not this request's, or a code this
    // request cannot have been given (another request's status).
    int wrong_results = 0;
    int first_wrong_call = -1;
    // Results that would be wrong, of a command one of whose answers came
    // later than the owed-answer bound shortly before: what the header's
    // window allows (a later request of the same command may take it).
    int past_bound = 0;
    int noise = 0;  // noise bursts put on the line
    int over_bound = 0;        // calls that took longer than kCallBoundMs
    int reopens = 0;           // after hang-ups
    double slowest_ms = 0;
    bool memory_consistent = false;  // every block holds data that was written to it
    long fds_before = 0, fds_after = 0;
    long threads_before = 0, threads_after = 0;
    std::vector<std::string> problems;  // the first few, for the test's output

    bool clean() const {
        return wrong_results == 0 && over_bound == 0 && memory_consistent &&
               fds_before == fds_after && threads_before == threads_after;
    }
};

// The longest one call may take: a wait for a doubtful answer (1 s), then
// time limits renewed while owed answers come, on a loaded machine.
constexpr double kCallBoundMs = 12000;

Report run(const Config& config);
// The figures, several lines.
std::string summary(const Report& r);

}  // namespace pkm::soak

#endif
