// Bytes sent to the library the way a reader times them: bursts, each sent
// whole or one byte at a time at 19200 baud, each followed by a pause.
#ifndef PKM_TESTS_SUPPORT_BURSTS_H
#define PKM_TESTS_SUPPORT_BURSTS_H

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
// does not stretch it.
template <class Send>
void play_bursts(const std::vector<Burst>& bursts, Send send) {
    const auto byte_time = std::chrono::nanoseconds(520833);  // 10 bits
    for (const Burst& b : bursts) {
        if (b.paced) {
            auto due = std::chrono::steady_clock::now();
            for (uint8_t byte : b.bytes) {
                if (!send(&byte, 1)) return;
                due += byte_time;
                std::this_thread::sleep_until(due);
            }
        } else if (!send(b.bytes.data(), b.bytes.size())) {
            return;
        }
        if (b.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.pause_ms));
    }
}

}  // namespace pkm::test

#endif
