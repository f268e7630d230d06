// CPU per exchange of the library, next to the one-thread C peer
// (cpu_peer.c); bench/cpu_bench.sh runs both against one simulator and
// compares them.
//
//   bench_cpu serve [--paced]
//       runs the simulated reader in a process of its own (so that its CPU
//       is not counted), prints its device on the first line and serves
//       until its standard input closes.
//   bench_cpu library DEVICE EXCHANGES [WARM-UP]
//       opens DEVICE through Pelk_232_opencom, runs WARM-UP (3) version
//       exchanges, then EXCHANGES more, and prints one line of totals over
//       those: CPU of the whole process (the calling thread and the
//       receiver), of the calling thread alone, and context switches.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PkMifare232.h"
#include "PortDir.h"
#include "sim/ReaderSim.h"

namespace {

int64_t tv_us(const timeval& tv) { return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec; }
int64_t cpu_us(const rusage& r) { return tv_us(r.ru_utime) + tv_us(r.ru_stime); }

int serve(bool paced) {
    pkm::sim::Options options;
    options.paced = paced;
    options.record = false;
    pkm::sim::Simulator sim(options);
    if (!sim.start()) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    std::printf("%s\n", sim.device().c_str());
    std::fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}

int library(const char* device, int count, int warm) {
    constexpr int kPort = 7;
    pkm::test::PortDir dir;
    dir.link(kPort, device);
    if (Pelk_232_opencom(kPort) != 0) {
        std::fprintf(stderr, "Pelk_232_opencom failed on %s\n", device);
        return 1;
    }
    uint8_t ver[3];
    for (int i = 0; i < warm; ++i) {
        if (Pelk_232_getdvver(ver) != 0) {
            std::fprintf(stderr, "library: warm-up exchange %d failed\n", i);
            return 1;
        }
    }
    rusage self_a, self_b, caller_a, caller_b;
    getrusage(RUSAGE_SELF, &self_a);
    getrusage(RUSAGE_THREAD, &caller_a);
    int failed = 0;
    for (int i = 0; i < count; ++i) failed += Pelk_232_getdvver(ver) != 0;
    getrusage(RUSAGE_THREAD, &caller_b);
    getrusage(RUSAGE_SELF, &self_b);
    Pelk_232_closecom();
    const long vcsw = self_b.ru_nvcsw - self_a.ru_nvcsw;
    const long ivcsw = self_b.ru_nivcsw - self_a.ru_nivcsw;
    const int64_t user = tv_us(self_b.ru_utime) - tv_us(self_a.ru_utime);
    const int64_t sys = tv_us(self_b.ru_stime) - tv_us(self_a.ru_stime);
    std::printf(
        "library exchanges=%d failed=%d cpu_us=%lld user_us=%lld sys_us=%lld caller_us=%lld "
        "csw=%ld vcsw=%ld ivcsw=%ld caller_csw=%ld\n",
        count, failed, static_cast<long long>(user + sys), static_cast<long long>(user),
        static_cast<long long>(sys), static_cast<long long>(cpu_us(caller_b) - cpu_us(caller_a)),
        vcsw + ivcsw, vcsw, ivcsw,
        (caller_b.ru_nvcsw + caller_b.ru_nivcsw) - (caller_a.ru_nvcsw + caller_a.ru_nivcsw));
    return failed != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0)
        return serve(argc >= 3 && std::strcmp(argv[2], "--paced") == 0);
    if (argc >= 4 && std::strcmp(argv[1], "library") == 0)
        return library(argv[2], std::atoi(argv[3]), argc >= 5 ? std::atoi(argv[4]) : 3);
    std::fprintf(stderr,
                 "usage: %s serve [--paced] | library DEVICE EXCHANGES [WARM-UP]\n", argv[0]);
    return 2;
}
