// Bytes sent to the library the way a reader times them: bursts, each sent
// whole or one byte at a time at 19200 baud, each followed by a pause.
#ifndef PKM_TESTS_SUPPORT_BURSTS_H
#define PKM_TESTS_SUPPORT_BURSTS_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace pkm::test {

struct Burst {
    std::vector<uint8_t> bytes;
    int pause_ms;  // silence after the bytes
    bool paced;    // one byte at a time, 19200 baud
};

// Sends the bursts through `send(const uint8_t*, std::size_t)`, which
// returns false when the line is gone (and the rest is not sent). A paced
// burst keeps to the line's rate from its first byte, so a late wake-up
// does not stretch it. Returns the worst lateness of its steps in ms (a
// pause or a paced byte that ended later than planned).
template <class Send>
double play_bursts(const std::vector<Burst>& bursts, Send send) {
    using Clock = std::chrono::steady_clock;
    const auto byte_time = std::chrono::nanoseconds(520833);  // 10 bits
    double worst = 0;
    auto note = [&worst](Clock::time_point due) {
        worst =
            std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    };
    for (const Burst& b : bursts) {
        if (b.paced) {
            auto due = Clock::now();
            for (uint8_t byte : b.bytes) {
                if (!send(&byte, 1)) return worst;
                due += byte_time;
                std::this_thread::sleep_until(due);
                note(due);
            }
        } else if (!send(b.bytes.data(), b.bytes.size())) {
            return worst;
        }
        if (b.pause_ms > 0) {
            const auto due = Clock::now() + std::chrono::milliseconds(b.pause_ms);
            std::this_thread::sleep_until(due);
            note(due);
        }
    }
    return worst;
}

}  // namespace pkm::test

#endif
