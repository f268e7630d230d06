// The late-reply window, measured. A request of readcard gets its
// acknowledgement but no reply in time; the application reads another block
// at once. A reader that acknowledges the new request at once then sends the
// late reply of the first d ms after that acknowledgement, and the new
// request's own reply: `gap` ms after the late one when it handles requests
// in order, `gap` ms after the acknowledgement when it does not. For each d
// this prints what the new call returned: its own block, the stale one (a
// wrong result), or a failure code. Where the stale reply is taken is the
// window.
//   bench_late_reply [--gap MS] [--repeat N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PkMifare232.h"
#include "PortDir.h"
#include "protocol/crc.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "sim/ReaderSim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr int kPort = 1;
constexpr uint8_t kReadCode = 0x24;
const uint8_t kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Bytes block_reply(uint8_t base) {
    Bytes f = {pkm::protocol::kStart, kReadCode, 17, 0x00};
    for (int i = 0; i < 16; ++i) f.push_back(static_cast<uint8_t>(base + i));
    f.push_back(pkm::protocol::crc8(f.data() + 1, f.size() - 1));
    f.push_back(pkm::protocol::kEnd);
    return f;
}

// What the reader sends after the new request, at offsets from its arrival;
// a negative d: the late reply never comes.
struct Send {
    int at_ms;
    Bytes bytes;
};

enum class Outcome { kOwn, kStale, kFailed };

Outcome trial(pkm::sim::Simulator& sim, int stale_ms, int gap_ms, bool in_order, uint8_t* code) {
    // Each trial starts with nothing owed: what the trial before left has
    // passed the library's owed-answer bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(pkm::protocol::kOwedBoundMs + 100));
    int32_t len = 16;
    uint8_t data[90];
    sim.inject(pkm::sim::Fault::kNoReply);
    Pelk_232_readcard(4, 1, 0, 0, kKey, &len, data);  // 4: no reply in time

    const std::size_t before = sim.requests_handled();
    sim.inject(pkm::sim::Fault::kSilence);  // the reader below answers by hand
    const int own_ms = in_order && stale_ms >= 0 ? stale_ms + gap_ms : gap_ms;
    std::vector<Send> plan = {{0, {pkm::protocol::kAck}}, {own_ms, block_reply(0x80)}};
    if (stale_ms >= 0)
        plan.insert(stale_ms < own_ms ? plan.begin() + 1 : plan.end(), {stale_ms, block_reply(0x40)});
    std::thread reader([&] {
        // A request held back unsent (an answer of the trial before still in
        // doubt) never reaches the reader: give up after 3 s.
        const auto start = Clock::now();
        while (sim.requests_handled() <= before) {
            if (Clock::now() - start > std::chrono::seconds(3)) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto t0 = Clock::now();
        for (const Send& s : plan) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(s.at_ms));
            sim.send_raw(s.bytes);
        }
    });
    len = 16;
    *code = Pelk_232_readcard(8, 1, 0, 0, kKey, &len, data);
    reader.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (*code != 0 || len != 16) return Outcome::kFailed;
    return data[0] == 0x80 ? Outcome::kOwn : Outcome::kStale;
}

}  // namespace

int main(int argc, char** argv) {
    int gap_ms = 30, repeat = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--gap") == 0) {
            gap_ms = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--repeat") == 0) {
            repeat = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--gap MS] [--repeat N]\n", argv[0]);
            return 2;
        }
    }
    pkm::test::PortDir dir;
    pkm::sim::Simulator sim;
    if (!sim.start()) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    dir.link(kPort, sim.device());
    if (Pelk_232_opencom(kPort) != 0) {
        std::fprintf(stderr, "Pelk_232_opencom failed\n");
        return 1;
    }
    std::printf("late reply of the same command, d ms after the new request's acknowledgement;\n"
                "the new request's own reply %d ms after the late one (in order) or after the\n"
                "acknowledgement (whenever the late one comes); %d trials each\n",
                gap_ms, repeat);
    const int offsets[] = {-1, 5, 15, 25, 40, 100, 300, 700};
    int stale_total[2] = {0, 0};
    for (bool in_order : {true, false}) {
        std::printf("%s:\n", in_order ? "reader handles requests in order"
                                      : "reader answers the newer request on its own time");
        for (int d : offsets) {
            int own = 0, stale = 0, failed = 0;
            std::string codes;
            for (int r = 0; r < repeat; ++r) {
                uint8_t code = 0;
                switch (trial(sim, d, gap_ms, in_order, &code)) {
                    case Outcome::kOwn: ++own; break;
                    case Outcome::kStale: ++stale; break;
                    case Outcome::kFailed:
                        ++failed;
                        codes += " " + std::to_string(code);
                        break;
                }
            }
            stale_total[in_order] += stale;
            if (d < 0)
                std::printf("  late reply never comes   ");
            else
                std::printf("  late reply at d = %4d ms", d);
            std::printf("  own %d  stale %d  failed %d%s\n", own, stale, failed,
                        failed ? (" (codes" + codes + ")").c_str() : "");
        }
    }
    Pelk_232_closecom();
    std::printf("stale replies taken: in order %d, out of order %d\n", stale_total[1], stale_total[0]);
    return 0;
}
