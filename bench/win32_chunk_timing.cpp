// Where chunk boundaries fall on a Windows COM port: the library's receiver,
// which times the 20 ms of silence itself (platform/win32/serial_port.cpp), against the
// port's own interval time-out (ReadIntervalTimeout = 20 ms, reads of 128
// bytes), as a driver that leaves the timing to the serial port would do.
//
// Each round the peer sends 8 bytes, waits `gap` ms, sends 8 more. Below
// 20 ms the two bursts must come as one chunk, above it as two. For every
// gap it prints how often they came as two, and how long after the peer's
// last byte the last chunk was handed over (ideally 20 ms plus the line's
// own delay).
//
// Run under Wine by `scripts/test-windows.sh --bench` (a COM port lent by
// tests/windows/pty_broker.py).
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CPkMifare232.h"
#include "PortDir.h"
#include "sim/pty.h"
#include "stats.h"

namespace {

using namespace pkm::bench;
using pkm::sim::PseudoTerminal;

constexpr int kGapsMs[] = {5, 10, 15, 17, 23, 25, 30, 40};
constexpr std::size_t kBurst = 8;

struct Round {
    int chunks = 0;
    double last_after_us = 0;  // last chunk handed over, after the peer's last byte
};

// Sends the two bursts from another thread; `sent` is when the second one
// has been written.
std::thread play(PseudoTerminal& pty, int gap_ms, Clock::time_point* sent) {
    return std::thread([&pty, gap_ms, sent] {
        uint8_t b[kBurst];
        for (std::size_t i = 0; i < kBurst; ++i) b[i] = static_cast<uint8_t>(i);
        pty.write_all(b, kBurst);
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        pty.write_all(b, kBurst);
        *sent = Clock::now();
    });
}

// Plays one round and takes chunks with `take` (the bytes of one chunk, or
// -1 when none came) until both bursts are in.
template <typename Take>
Round round_of(PseudoTerminal& pty, int gap_ms, Take take) {
    Clock::time_point sent;
    std::thread peer = play(pty, gap_ms, &sent);
    Round r;
    std::size_t got = 0;
    Clock::time_point last;
    while (got < 2 * kBurst) {
        const long n = take();
        if (n < 0) break;
        if (n == 0) continue;
        got += static_cast<std::size_t>(n);
        ++r.chunks;
        last = Clock::now();
    }
    peer.join();
    r.last_after_us = us_between(sent, last);
    return r;
}

// The library's link: one ReadCom per chunk.
Round receiver_round(CPkMifare232& link, PseudoTerminal& pty, int gap_ms) {
    return round_of(pty, gap_ms, [&link] {
        uint8_t buf[96];
        uint32_t len = 0;
        return link.ReadCom(buf, &len) != 0 ? -1L : static_cast<long>(len);
    });
}

// The port's interval time-out: one overlapped read of 128 bytes per chunk.
Round interval_round(HANDLE h, PseudoTerminal& pty, int gap_ms) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const Round r = round_of(pty, gap_ms, [h, &ov] {
        uint8_t buf[128];
        DWORD n = 0;
        ResetEvent(ov.hEvent);
        if (!ReadFile(h, buf, sizeof buf, &n, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return -1L;
            if (WaitForSingleObject(ov.hEvent, 1000) != WAIT_OBJECT_0) {
                CancelIoEx(h, &ov);
                GetOverlappedResult(h, &ov, &n, TRUE);
                return -1L;
            }
            if (!GetOverlappedResult(h, &ov, &n, FALSE)) return -1L;
        }
        return static_cast<long>(n);
    });
    CloseHandle(ov.hEvent);
    return r;
}

HANDLE open_with_interval_timeout(int port) {
    const std::string path = "\\\\.\\COM" + std::to_string(port);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h, &dcb);
    dcb.BaudRate = CBR_19200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutX = dcb.fInX = dcb.fOutxCtsFlow = FALSE;
    SetCommState(h, &dcb);
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = 20;  // no total time-out: wait for the first byte
    t.WriteTotalTimeoutConstant = 500;
    SetCommTimeouts(h, &t);
    PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR);
    return h;
}

template <typename RoundFn>
void run(const char* mode, int rounds, RoundFn round) {
    for (int gap : kGapsMs) {
        std::vector<double> after;
        int split = 0;
        for (int i = 0; i < rounds; ++i) {
            const Round r = round(gap);
            if (r.chunks >= 2) ++split;
            after.push_back(r.last_after_us);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        char name[96];
        std::snprintf(name, sizeof name, "%s gap %2d ms: %2d/%d split", mode, gap, split, rounds);
        report(name, after, gap < 20 ? "one chunk; last after 20 ms" : "two chunks; last after 20 ms");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = samples_arg(argc, argv, 20);
    // The receiver's silence wait uses a high-resolution waitable timer
    // where the system has one.
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0x00000002 /* HIGH_RESOLUTION */,
                                          TIMER_ALL_ACCESS);
    std::printf("high-resolution waitable timer: %s\n", timer != nullptr ? "yes" : "no");
    if (timer != nullptr) CloseHandle(timer);
    pkm::test::PortDir dir;
    std::unique_ptr<PseudoTerminal> pty = PseudoTerminal::create();
    if (!pty) {
        std::fprintf(stderr, "no pseudo-terminal (is PKM_PTY_BROKER set?)\n");
        return 1;
    }
    const int port = pkm::test::port_number(4);
    dir.link(port, pty->slave_path());

    {
        CPkMifare232 link;
        if (link.OpenPort(port) != 1) {
            std::fprintf(stderr, "OpenPort(%d) failed\n", port);
            return 1;
        }
        run("receiver-timed", rounds, [&](int gap) { return receiver_round(link, *pty, gap); });
    }
    HANDLE h = open_with_interval_timeout(port);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open COM%d\n", port);
        return 1;
    }
    run("interval time-out", rounds, [&](int gap) { return interval_round(h, *pty, gap); });
    CloseHandle(h);
    return 0;
}
