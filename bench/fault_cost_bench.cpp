// What one fault costs: for each fault kind, one readcard is faulted, then
// readcard is called again at once until one succeeds with its own block.
// Prints the calls the fault cost (the faulted one included) and the time
// from the faulted call's start to the end of the first good call, median
// and worst of a few repetitions. Each repetition starts on a link opened
// afresh, with nothing owed.
//   bench_fault_cost [--repeat N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "PkMifare232.h"
#include "PortDir.h"
#include "sim/ReaderSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using pkm::sim::Fault;
constexpr int kPort = 1;
const uint8_t kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct Kind {
    const char* name;
    std::function<void(pkm::sim::Simulator&)> fault;
};

void inject(pkm::sim::Simulator& s, Fault f) { s.inject(f); }

// Every data block holds its number in each byte.
pkm::sim::CardMemory numbered_card() {
    pkm::sim::CardMemory card = pkm::sim::fresh_card();
    for (int b = 1; b < 64; ++b) {
        if (b % 4 == 3) continue;
        std::fill(card.begin() + b * 16, card.begin() + b * 16 + 16, static_cast<uint8_t>(b));
    }
    return card;
}

bool read_ok(int block) {
    int32_t len = 16;
    uint8_t data[90] = {};
    const uint8_t r = Pelk_232_readcard(block, 1, 0, 0, kKey, &len, data);
    // A reply of another length is this request's, faulted: not good.
    if (r != 0 || len != 16) return false;
    if (data[0] != block) {
        std::printf("WRONG RESULT: readcard(%d) gave block %d's data\n", block, data[0]);
        std::exit(1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::atoi(argv[++i]);
    }
    pkm::test::PortDir dir;
    pkm::sim::Options options;
    options.card = numbered_card();
    options.record = false;
    pkm::sim::Simulator sim(options);
    if (!sim.start()) return 1;
    dir.link(kPort, sim.device());

    const Kind kinds[] = {
        {"silence", [](pkm::sim::Simulator& s) { inject(s, Fault::kSilence); }},
        {"no reply", [](pkm::sim::Simulator& s) { inject(s, Fault::kNoReply); }},
        {"late reply (1.2 s)", [](pkm::sim::Simulator& s) { inject(s, Fault::kLateReply); }},
        {"late acknowledgement (1.2 s)", [](pkm::sim::Simulator& s) { inject(s, Fault::kLateAck); }},
        {"wrong acknowledgement byte", [](pkm::sim::Simulator& s) { inject(s, Fault::kWrongAck); }},
        {"acknowledgement and reply merged",
         [](pkm::sim::Simulator& s) { inject(s, Fault::kMergedAck); }},
        {"bad checksum", [](pkm::sim::Simulator& s) { inject(s, Fault::kBadChecksum); }},
        {"bad start byte", [](pkm::sim::Simulator& s) { inject(s, Fault::kBadStart); }},
        {"reply one byte short", [](pkm::sim::Simulator& s) { inject(s, Fault::kShortReply); }},
        {"reply one byte long", [](pkm::sim::Simulator& s) { inject(s, Fault::kLongReply); }},
        {"overlong burst", [](pkm::sim::Simulator& s) { inject(s, Fault::kOverlong); }},
        {"reply of another command first",
         [](pkm::sim::Simulator& s) { inject(s, Fault::kForeignFrame); }},
        {"stray bytes before the acknowledgement",
         [](pkm::sim::Simulator& s) { inject(s, Fault::kStaleBefore); }},
        {"reply split by a 25 ms pause",
         [](pkm::sim::Simulator& s) {
             s.set_split(25, 1);
             inject(s, Fault::kSplitReply);
         }},
        {"reply sent twice", [](pkm::sim::Simulator& s) { inject(s, Fault::kReplyTwice); }},
        {"noise byte in the reply's place, reply 1.2 s late",
         [](pkm::sim::Simulator& s) {
             s.set_late(1200, false);
             inject(s, Fault::kLateReply);
             s.send_raw_after(400, {0x11});
         }},
        {"noise byte in the reply's place, reply on time",
         [](pkm::sim::Simulator& s) {
             s.set_gap_ms(120);
             s.send_raw_after(40, {0x11});
         }},
    };
    std::printf("%-52s %12s %22s\n", "fault (on one readcard)", "calls cost", "ms to first good call");
    for (const Kind& k : kinds) {
        std::vector<int> calls;
        std::vector<double> ms;
        for (int rep = 0; rep < repeat; ++rep) {
            Pelk_232_closecom();
            // Whatever an earlier repetition left on the line has passed.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            sim.set_late(pkm::sim::kLateMs, false);
            sim.set_gap_ms(pkm::sim::kDefaultGapMs);
            if (Pelk_232_opencom(kPort) != 0) return 1;
            k.fault(sim);
            const auto t0 = Clock::now();
            int n = 1;
            bool ok = read_ok(4);
            while (!ok && n < 40) {
                ok = read_ok(5);
                ++n;
            }
            // The faulted call itself succeeding costs nothing.
            calls.push_back(ok && n == 1 ? 0 : n - 1);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            sim.set_gap_ms(pkm::sim::kDefaultGapMs);
        }
        std::sort(calls.begin(), calls.end());
        std::sort(ms.begin(), ms.end());
        std::printf("%-52s %5d (max %2d) %10.0f (max %6.0f)\n", k.name, calls[calls.size() / 2],
                    calls.back(), ms[ms.size() / 2], ms.back());
    }
    Pelk_232_closecom();
    return 0;
}
