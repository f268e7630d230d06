// Link timings over a pseudo-terminal: how fast ClosePort returns, and how
// long after a chunk's 20 ms of silence ReadCom hands it over; with frame
// hand-off, how long after a whole frame's last byte. Also counts the
// receiver's wake-ups while the link is idle, and measures the gaps a reader
// sees between the bytes of a burst paced at 19200 baud: the short quiet
// that closes a whole answer must stay well above them.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "CPkMifare232.h"
#include "link/LinkAccess.h"
#include "PortDir.h"
#include "sim/pty.h"
#include "stats.h"

namespace {

using namespace pkm::bench;
using pkm::sim::PseudoTerminal;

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
// t1. The hand-off delay is what t1 - t0 adds to the wait that ends the
// chunk (20 ms of silence, or the short quiet after a whole frame).
std::vector<double> handoff_delay(PseudoTerminal& pty, CPkMifare232& link,
                                  const std::vector<uint8_t>& bytes, double wait_us, int n) {
    std::vector<double> us;
    const std::size_t burst = bytes.size();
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
        us.push_back(us_between(t0, t1) - wait_us);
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

// A version reply, 02 01 04 00 01 02 03 crc 03: a whole frame.
std::vector<uint8_t> whole_frame() {
    std::vector<uint8_t> f = {0x02, 0x01, 0x04, 0x00, 0x01, 0x02, 0x03};
    f.push_back(CPkMifare232().GetCrc(f.data(), 1, 6));
    f.push_back(0x03);
    return f;
}

// Gaps between the arrivals of successive bytes of bursts paced at 19200
// baud (one byte every 520.8 us, on absolute deadlines as the simulator
// sends them), as a reader of the slave side sees them. Bytes read together
// count as arriving with no gap.
std::vector<double> paced_gaps(int bursts, std::size_t burst_len) {
    std::vector<double> gaps;
    std::unique_ptr<PseudoTerminal> pty = PseudoTerminal::create();
    if (!pty) return gaps;
    const int fd = ::open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return gaps;
    termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    const auto byte_time = std::chrono::nanoseconds(520833);
    for (int b = 0; b < bursts; ++b) {
        std::thread peer([&] {
            auto due = Clock::now();
            for (std::size_t i = 0; i < burst_len; ++i) {
                const uint8_t byte = 0xA5;
                pty->write_all(&byte, 1);
                due += byte_time;
                std::this_thread::sleep_until(due);
            }
        });
        std::size_t got = 0;
        Clock::time_point last{};
        while (got < burst_len) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            const auto now = Clock::now();
            uint8_t buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) continue;
            if (got != 0) gaps.push_back(us_between(last, now));
            for (ssize_t i = 1; i < n; ++i) gaps.push_back(0);
            last = now;
            got += static_cast<std::size_t>(n);
        }
        peer.join();
    }
    ::close(fd);
    return gaps;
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
    const double silence_us = 20000.0;
    report("hand-off after 20 ms silence, 1 byte",
           handoff_delay(*pty, link, std::vector<uint8_t>(1, 0xA5), silence_us, n),
           "target median < 1 ms");
    report("hand-off after 20 ms silence, 17 bytes",
           handoff_delay(*pty, link, std::vector<uint8_t>(17, 0xA5), silence_us, n),
           "target median < 1 ms");
    report("hand-off after 20 ms silence, 96 bytes",
           handoff_delay(*pty, link, std::vector<uint8_t>(96, 0xA5), silence_us, n),
           "target median < 1 ms");
    report("hand-off after 20 ms silence, whole frame", handoff_delay(*pty, link, whole_frame(), silence_us, n),
           "no frame hand-off on this link");

    const long before = context_switches(receiver);
    sleep_ms(1000);
    const long after = context_switches(receiver);
    std::printf("%-44s %ld in 1 s   (target 0)\n", "receiver wake-ups, idle open link", after - before);
    link.ClosePort();

    // The library's own link: a whole answer ends after the short quiet.
    pkm::LinkAccess::set_frame_handoff(link, true);
    if (link.OpenPort(kPort) != 1) {
        std::fprintf(stderr, "OpenPort failed\n");
        return 1;
    }
    const double quiet_us = 2000.0;
    report("frame hand-off after 2 ms quiet, ack",
           handoff_delay(*pty, link, std::vector<uint8_t>(1, 0x55), quiet_us, n),
           "target median < 1 ms");
    report("frame hand-off after 2 ms quiet, frame", handoff_delay(*pty, link, whole_frame(), quiet_us, n),
           "target median < 1 ms");
    report("frame hand-off, not a frame: 20 ms silence",
           handoff_delay(*pty, link, std::vector<uint8_t>(9, 0xA5), silence_us, n),
           "target median < 1 ms");
    link.ClosePort();

    report("gap between bytes of a paced burst", paced_gaps(std::max(1, n / 5), 96),
           "must stay well below the 2 ms quiet");
    return 0;
}
