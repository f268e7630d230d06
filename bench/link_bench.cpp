// Link timings over a pseudo-terminal: how fast ClosePort returns, and how
// long after a chunk's 20 ms of silence ReadCom hands it over. Also counts
// the receiver's wake-ups while the link is idle.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "CPkMifare232.h"
#include "PortDir.h"
#include "platform/pty.h"
#include "stats.h"

namespace {

using namespace pkm::bench;
using pkm::platform::PseudoTerminal;

constexpr int kPort = 4;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void drain(PseudoTerminal& pty) {
    uint8_t buf[256];
    while (pty.read_some(buf, sizeof buf, 0) > 0) {
    }
}

// How ClosePort is timed: on an idle link, with a chunk waiting untaken, or
// while the receiver is gathering a chunk.
enum class CloseCase { kIdle, kChunkWaiting, kGathering };

std::vector<double> close_latency(PseudoTerminal& pty, CloseCase what, int n) {
    std::vector<double> us;
    CPkMifare232 link;
    for (int i = 0; i < n; ++i) {
        if (link.OpenPort(kPort) != 1) {
            std::fprintf(stderr, "OpenPort failed\n");
            std::exit(1);
        }
        const uint8_t b = 0x55;
        if (what == CloseCase::kChunkWaiting) {
            pty.write_all(&b, 1);
            sleep_ms(30);
        } else if (what == CloseCase::kGathering) {
            pty.write_all(&b, 1);
            sleep_ms(3);
        }
        const auto t0 = Clock::now();
        link.ClosePort();
        us.push_back(us_between(t0, Clock::now()));
    }
    return us;
}

// Peer writes a burst at t0; ReadCom (called at once, so it waits) returns at
// t1. The hand-off delay is what t1 - t0 adds to the 20 ms silence.
std::vector<double> handoff_delay(PseudoTerminal& pty, CPkMifare232& link, std::size_t burst, int n) {
    std::vector<double> us;
    std::vector<uint8_t> bytes(burst, 0xA5);
    uint8_t buf[96];
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        pty.write_all(bytes.data(), bytes.size());
        uint32_t len = 0;
        const uint8_t status = link.ReadCom(buf, &len);
        const auto t1 = Clock::now();
        if (status != 0 || len != burst) {
            std::fprintf(stderr, "ReadCom gave status %u, %u bytes\n", status, len);
            continue;
        }
        us.push_back(us_between(t0, t1) - 20000.0);
        sleep_ms(5);
    }
    return us;
}

std::vector<std::string> thread_ids() {
    std::vector<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') ids.emplace_back(e->d_name);
        }
        closedir(dir);
    }
    return ids;
}

long context_switches(const std::vector<std::string>& ids) {
    long total = 0;
    for (const std::string& id : ids) {
        std::ifstream status("/proc/self/task/" + id + "/status");
        std::string key;
        long value = 0;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                status >> value;
                total += value;
            }
        }
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = samples_arg(argc, argv, 50);
    pkm::test::PortDir dir;
    std::unique_ptr<PseudoTerminal> pty = PseudoTerminal::create();
    if (!pty) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    dir.link(kPort, pty->slave_path());

    std::printf("link benchmark over a pseudo-terminal, %d samples each\n", n);
    report("ClosePort, idle link", close_latency(*pty, CloseCase::kIdle, n), "target < 1 ms");
    drain(*pty);
    report("ClosePort, chunk waiting untaken", close_latency(*pty, CloseCase::kChunkWaiting, n),
           "target < 1 ms");
    report("ClosePort, chunk being gathered", close_latency(*pty, CloseCase::kGathering, n),
           "target < 1 ms");

    CPkMifare232 link;
    const std::vector<std::string> before_open = thread_ids();
    if (link.OpenPort(kPort) != 1) {
        std::fprintf(stderr, "OpenPort failed\n");
        return 1;
    }
    std::vector<std::string> receiver;  // the threads the opening started
    for (const std::string& id : thread_ids()) {
        if (std::find(before_open.begin(), before_open.end(), id) == before_open.end()) receiver.push_back(id);
    }
    report("hand-off after 20 ms silence, 1 byte", handoff_delay(*pty, link, 1, n), "target median < 1 ms");
    report("hand-off after 20 ms silence, 17 bytes", handoff_delay(*pty, link, 17, n),
           "target median < 1 ms");
    report("hand-off after 20 ms silence, 96 bytes", handoff_delay(*pty, link, 96, n),
           "target median < 1 ms");

    const long before = context_switches(receiver);
    sleep_ms(1000);
    const long after = context_switches(receiver);
    std::printf("%-44s %ld in 1 s   (target 0)\n", "receiver wake-ups, idle open link", after - before);
    link.ClosePort();
    return 0;
}
