// Many readers in one process: 1, 2, 4, 8 and 16 handles, each on a
// simulated reader of its own, one thread each, every thread running
// getdvver exchanges back to back. Per count: the exchange's latency
// (median and p99 over all threads), and this process's CPU time and
// context switches per exchange (callers and receivers; the simulators run
// in child processes of their own, so their CPU is not counted).
//   bench_many_readers [--exchanges N]    (per thread; default 100)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PkMifare232.h"
#include "sim/ReaderSim.h"
#include "stats.h"

namespace {

using pkm::bench::Clock;

struct SimProcess {
    pid_t pid = -1;
    std::string device;
};

// A simulator in a child process; its pseudo-terminal's path comes back
// through a pipe. Forked before this process starts any thread.
SimProcess spawn_simulator() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        pkm::sim::Simulator sim;
        std::string line = sim.start() ? sim.device() + "\n" : std::string("\n");
        ssize_t ignored = write(pipe_fds[1], line.data(), line.size());
        (void)ignored;
        close(pipe_fds[1]);
        for (;;) pause();  // until SIGTERM
    }
    close(pipe_fds[1]);
    SimProcess p;
    p.pid = pid;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') p.device += c;
    close(pipe_fds[0]);
    return p;
}

double cpu_us(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char** argv) {
    int exchanges = 100;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--exchanges")) exchanges = std::atoi(argv[i + 1]);
    const int counts[] = {1, 2, 4, 8, 16};
    std::vector<SimProcess> sims;
    for (int i = 0; i < 16; ++i) {
        sims.push_back(spawn_simulator());
        if (sims.back().device.empty()) {
            std::fprintf(stderr, "simulator %d did not start\n", i);
            return 1;
        }
    }
    std::printf("%u cores; %d getdvver per thread, simulator gap %u ms\n",
                std::thread::hardware_concurrency(), exchanges, pkm::sim::kDefaultGapMs);
    std::printf("%8s %14s %14s %16s %18s\n", "readers", "median ms", "p99 ms", "CPU us/exchange",
                "switches/exchange");
    int status = 0;
    for (int n : counts) {
        std::vector<pkm_reader*> readers(static_cast<std::size_t>(n), nullptr);
        for (int i = 0; i < n; ++i) {
            if (pkm_open(sims[static_cast<std::size_t>(i)].device.c_str(), &readers[static_cast<std::size_t>(i)]) != 0) {
                char why[256];
                pkm_last_error(why, sizeof why);
                std::fprintf(stderr, "open %d: %s\n", i, why);
                return 1;
            }
        }
        std::vector<std::vector<double>> samples(static_cast<std::size_t>(n));
        std::vector<int> failures(static_cast<std::size_t>(n), 0);
        // Warm-up, so that no first-call cost is timed.
        for (pkm_reader* r : readers) {
            uint8_t ver[3];
            pkm_getdvver(r, ver);
        }
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                pkm_reader* r = readers[static_cast<std::size_t>(i)];
                auto& mine = samples[static_cast<std::size_t>(i)];
                mine.reserve(static_cast<std::size_t>(exchanges));
                for (int k = 0; k < exchanges; ++k) {
                    uint8_t ver[3];
                    const auto t0 = Clock::now();
                    if (pkm_getdvver(r, ver) != 0) ++failures[static_cast<std::size_t>(i)];
                    mine.push_back(pkm::bench::us_between(t0, Clock::now()));
                }
            });
        for (std::thread& t : threads) t.join();
        getrusage(RUSAGE_SELF, &after);
        std::vector<double> all;
        int failed = 0;
        for (int i = 0; i < n; ++i) {
            all.insert(all.end(), samples[static_cast<std::size_t>(i)].begin(), samples[static_cast<std::size_t>(i)].end());
            failed += failures[static_cast<std::size_t>(i)];
        }
        std::sort(all.begin(), all.end());
        const double total = static_cast<double>(all.size());
        const double switches = static_cast<double>((after.ru_nvcsw - before.ru_nvcsw) +
                                                    (after.ru_nivcsw - before.ru_nivcsw));
        std::printf("%8d %14.2f %14.2f %16.0f %18.1f%s\n", n, pkm::bench::percentile(all, 50) / 1000,
                    pkm::bench::percentile(all, 99) / 1000, (cpu_us(after) - cpu_us(before)) / total,
                    switches / total, failed ? "  (some calls failed)" : "");
        std::fflush(stdout);
        if (failed) status = 1;
        for (pkm_reader* r : readers) pkm_free(r);
    }
    for (const SimProcess& s : sims) {
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
    }
    return status;
}
