#include "Soak.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "PkMifare232.h"
#include "PortDir.h"
#include "sim/ReaderSim.h"

namespace pkm::soak {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using sim::Fault;

constexpr int kPort = 1;
const uint8_t kFactoryKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kZero[6] = {0, 0, 0, 0, 0, 0};
// Data blocks of sectors 1..3 (no manufacturer block, no trailers).
constexpr int kBlocks[] = {4, 5, 6, 8, 9, 10, 12, 13, 14};
// How much longer than its waits a call may take on a loaded machine.
constexpr double kSlackMs = 500;

long count_entries(const char* dir) {
    long n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // opendir's own
}

// The soak's faults: the simulator's, plus stray bytes sent before the
// request and a hang-up that is followed by a reopen.
enum class Kind {
    kSilence, kLateReply, kLateAck, kWrongAck, kMergedAck, kBadChecksum, kShortReply,
    kLongReply, kOverlong, kStrayAfterRequest, kStrayBeforeRequest, kHangUp,
};
struct KindInfo {
    Kind kind;
    const char* name;
    int weight;
};
constexpr KindInfo kKinds[] = {
    {Kind::kSilence, "silence", 2},
    {Kind::kLateReply, "late reply", 2},
    {Kind::kLateAck, "late acknowledgement", 2},
    {Kind::kWrongAck, "wrong acknowledgement byte", 1},
    {Kind::kMergedAck, "acknowledgement and reply merged", 1},
    {Kind::kBadChecksum, "bad checksum", 1},
    {Kind::kShortReply, "reply one byte short", 1},
    {Kind::kLongReply, "reply one byte long", 1},
    {Kind::kOverlong, "overlong burst", 1},
    {Kind::kStrayAfterRequest, "stray bytes before the acknowledgement", 1},
    {Kind::kStrayBeforeRequest, "stray bytes before the request", 1},
    {Kind::kHangUp, "hang-up, then reopen", 1},
};

// What a call gave, for checking.
struct Outputs {
    uint8_t version[3] = {0xEE, 0xEE, 0xEE};
    uint8_t state = 0xEE;
    uint8_t type = 0xEE;
    uint8_t info[8] = {};
    int32_t len = 16;
    uint8_t data[90] = {};
};

// How an accepted reply of odd length looks to the caller.
enum class Shape { kNormal, kShort, kLong };

struct Command {
    const char* name;
    bool passes;        // receive failures passed on (else 6)
    uint32_t reply_len;  // the simulator's reply; 0: none
    bool or_longer;     // accepts reply_len and more (readcard)
    std::vector<uint32_t> accepted;
    uint8_t malformed;
    double bound_ms;    // waits and writes of one call
};

const Command kCommands[] = {
    {"resetdv", true, 0, false, {}, 0, 1040},
    {"getdvver", false, 9, false, {6, 9}, 255, 2080},
    {"getdvstate", false, 7, false, {6, 7}, 255, 2080},
    {"lightbeepdv", false, 0, false, {}, 0, 1090},
    {"sleepdv", false, 0, false, {}, 0, 1040},
    {"logondv", false, 6, false, {6}, 255, 2080},
    {"initdvpwd", false, 6, false, {6}, 255, 2080},
    {"changedvpwd", true, 6, false, {6}, 2, 2080},
    {"getcardtype", true, 15, false, {6, 15}, 2, 2080},
    {"changepwd", true, 6, false, {6}, 2, 2080},
    {"writecard", true, 6, false, {6}, 2, 2080},
    {"readcard", true, 22, true, {6}, 2, 2080},
};

bool accepts(const Command& c, uint32_t len) {
    if (c.or_longer && len >= c.accepted.front()) return true;
    return std::find(c.accepted.begin(), c.accepted.end(), len) != c.accepted.end();
}

struct Expect {
    uint8_t code;
    Shape shape = Shape::kNormal;
};

// The code a fault implies for a command (0 where it leaves the call alone).
Expect implied(const Command& c, Kind k) {
    const bool reply = c.reply_len != 0;
    const uint8_t timeout = c.passes ? 4 : 6;
    switch (k) {
        case Kind::kSilence:
        case Kind::kLateAck:
            return {timeout};
        case Kind::kHangUp:
            return {static_cast<uint8_t>(c.passes ? 2 : 6)};
        case Kind::kLateReply:
            return {static_cast<uint8_t>(reply ? timeout : 0)};
        case Kind::kWrongAck:
            return {static_cast<uint8_t>(reply ? 6 : 255)};
        case Kind::kMergedAck:
            return {static_cast<uint8_t>(reply ? 6 : 0)};
        case Kind::kBadChecksum:
            return {static_cast<uint8_t>(reply ? c.malformed : 0)};
        case Kind::kShortReply:
        case Kind::kLongReply: {
            if (!reply) return {0};
            const bool shorter = k == Kind::kShortReply;
            const uint32_t len = shorter ? c.reply_len - 1 : c.reply_len + 1;
            if (!accepts(c, len)) return {6};
            return {0, shorter ? Shape::kShort : Shape::kLong};
        }
        case Kind::kOverlong:
            if (!reply) return {0};
            return {static_cast<uint8_t>(accepts(c, 96) ? c.malformed : 6)};
        case Kind::kStrayAfterRequest:
            return {6};
        case Kind::kStrayBeforeRequest:
            return {0};
    }
    return {0};
}

class Soak {
public:
    explicit Soak(const Config& config) : config_(config), rng_(config.seed) {}

    Report run() {
        report_.fds_before = count_entries("/proc/self/fd");
        report_.threads_before = count_entries("/proc/self/task");
        {
            test::PortDir ports;
            sim::Options options;
            options.record = false;
            expected_ = options.card;
            sim::Simulator s(options);
            sim_ = &s;
            ports_ = &ports;
            if (!s.start()) return fail("simulator did not start");
            ports.link(kPort, s.device());
            if (Pelk_232_opencom(kPort) != 0) return fail("opencom failed");
            bool previous_faulted = false;
            for (int i = 0; i < config_.calls; ++i) previous_faulted = one_call(i, previous_faulted);
            // A write that failed last is repeated, as after any other failure.
            for (int i = 0; pending_block_ >= 0 && i < 3; ++i) finish_write();
            Pelk_232_closecom();
            const sim::CardMemory card = s.card();
            report_.memory_matches = card == expected_;
            for (int b = 0; b < 64; ++b) {
                if (std::memcmp(card.data() + b * 16, expected_.data() + b * 16, 16) != 0)
                    problem("block " + std::to_string(b) + " differs from its successful writes");
            }
            sim_ = nullptr;
        }
        report_.fds_after = count_entries("/proc/self/fd");
        report_.threads_after = count_entries("/proc/self/task");
        return report_;
    }

private:
    Report fail(const char* what) {
        problem(what);
        report_.wrong_results++;
        return report_;
    }
    void problem(const std::string& what) {
        if (report_.problems.size() < 20) report_.problems.push_back(what);
    }
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    const KindInfo& pick_kind() {
        int total = 0;
        for (const KindInfo& k : kKinds) total += k.weight;
        int r = pick(total);
        for (const KindInfo& k : kKinds) {
            if (r < k.weight) return k;
            r -= k.weight;
        }
        return kKinds[0];
    }

    // Runs command `c` with its arguments; `block`/`data` for card data.
    uint8_t call(const Command& c, Outputs& o, int block, const Bytes& data) {
        const std::string n = c.name;
        if (n == "resetdv") return Pelk_232_resetdv();
        if (n == "getdvver") return Pelk_232_getdvver(o.version);
        if (n == "getdvstate") return Pelk_232_getdvstate(&o.state);
        if (n == "lightbeepdv") return Pelk_232_lightbeepdv(1, 0, 0);
        if (n == "sleepdv") return Pelk_232_sleepdv(1);
        if (n == "logondv") return Pelk_232_logondv(kZero);
        if (n == "initdvpwd") return Pelk_232_initdvpwd(kZero);
        if (n == "changedvpwd") return Pelk_232_changedvpwd(kZero, kZero);
        if (n == "getcardtype") return Pelk_232_getcardtype(0, &o.type, o.info);
        if (n == "changepwd") return Pelk_232_changepwd(block, 0, kFactoryKey, kFactoryKey);
        if (n == "writecard")
            return Pelk_232_writecard(block, 1, 0, 0, kFactoryKey, 16, data.data());
        return Pelk_232_readcard(block, 1, 0, 0, kFactoryKey, &o.len, o.data);
    }

    // The outputs of a successful call are those of the simulated reader.
    bool outputs_right(const Command& c, const Outputs& o, int block, Shape shape) {
        const std::string n = c.name;
        if (n == "getdvver") return o.version[0] == 1 && o.version[1] == 2 && o.version[2] == 3;
        if (n == "getdvstate") return o.state == (shape == Shape::kShort ? 0 : 0x01);
        if (n == "getcardtype") {
            const uint8_t uid[4] = {0xDE, 0xAD, 0xBE, 0xEF};
            return o.type == 0x08 && std::memcmp(o.info, uid, 4) == 0 &&
                   o.info[4] == (0xDE ^ 0xAD ^ 0xBE ^ 0xEF) && o.info[5] == 0x08 &&
                   o.info[6] == 0x04 && o.info[7] == 0x00;
        }
        if (n == "readcard") {
            const uint8_t* want = expected_.data() + block * 16;
            const int32_t len = shape == Shape::kShort ? 15 : shape == Shape::kLong ? 17 : 16;
            if (o.len != len) return false;
            if (std::memcmp(o.data, want, std::min<int32_t>(len, 16)) != 0) return false;
            return len != 17 || o.data[16] == 0x00;
        }
        return true;
    }

    void finish_write() {
        if (Pelk_232_writecard(pending_block_, 1, 0, 0, kFactoryKey, 16, pending_data_.data()) !=
            0)
            return;
        std::copy(pending_data_.begin(), pending_data_.end(),
                  expected_.begin() + pending_block_ * 16);
        pending_block_ = -1;
    }

    void reopen() {
        Pelk_232_closecom();
        sim_->stop();
        if (!sim_->start()) {
            problem("simulator did not restart");
            return;
        }
        ports_->link(kPort, sim_->device());
        if (Pelk_232_opencom(kPort) != 0) problem("reopen after hang-up failed");
        report_.reopens++;
        sent_ = 0;
    }

    // One call; returns whether a fault was injected into it.
    bool one_call(int i, bool previous_faulted) {
        // A failed write is repeated until it succeeds, so that the card
        // holds exactly what the successful writes put there.
        const bool retry = pending_block_ >= 0;
        const Command& c = retry ? kCommands[10] : kCommands[pick(12)];
        int block = retry ? pending_block_ : kBlocks[pick(static_cast<int>(std::size(kBlocks)))];
        Bytes data = pending_data_;
        if (!retry) {
            data.assign(16, 0);
            for (auto& b : data) b = static_cast<uint8_t>(rng_());
        }
        // The call after a faulted one stays clean: it shows what the fault
        // cost beyond its own call.
        const bool faulted = !previous_faulted && pick(100) < config_.fault_percent;
        const KindInfo* kind = faulted ? &pick_kind() : nullptr;
        Expect want{0};
        if (kind != nullptr) {
            // A call can end before the reader has got to its request (an
            // acknowledgement-only command that took a late acknowledgement
            // of the request before): the fault must not land on that one.
            if (!sim_->wait_requests(sent_, 5000)) problem("the simulator fell behind");
            report_.faulted++;
            report_.faults[kind->name]++;
            want = implied(c, kind->kind);
            switch (kind->kind) {
                case Kind::kStrayBeforeRequest:
                    sim_->send_raw({0x11, 0x22, 0x33});
                    std::this_thread::sleep_for(std::chrono::milliseconds(40));
                    break;
                case Kind::kSilence: sim_->inject(Fault::kSilence); break;
                case Kind::kLateReply: sim_->inject(Fault::kLateReply); break;
                case Kind::kLateAck: sim_->inject(Fault::kLateAck); break;
                case Kind::kWrongAck: sim_->inject(Fault::kWrongAck); break;
                case Kind::kMergedAck: sim_->inject(Fault::kMergedAck); break;
                case Kind::kBadChecksum: sim_->inject(Fault::kBadChecksum); break;
                case Kind::kShortReply: sim_->inject(Fault::kShortReply); break;
                case Kind::kLongReply: sim_->inject(Fault::kLongReply); break;
                case Kind::kOverlong: sim_->inject(Fault::kOverlong); break;
                case Kind::kStrayAfterRequest: sim_->inject(Fault::kStaleBefore); break;
                case Kind::kHangUp: sim_->inject(Fault::kHangUp); break;
            }
        }

        Outputs o;
        const auto t0 = Clock::now();
        const uint8_t r = call(c, o, block, data);
        ++sent_;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        report_.calls++;
        report_.slowest_ms = std::max(report_.slowest_ms, ms - c.bound_ms);

        bool as_implied = r == want.code;
        // Setting the password needs a log-on, which resets and failed
        // log-ons undo: a refusal is right when the reader is logged off.
        if (!as_implied && want.code == 0 && r == 255 && std::strcmp(c.name, "initdvpwd") == 0)
            as_implied = !sim_->logged_on();
        const bool outputs_ok = r != 0 || outputs_right(c, o, block, want.shape);
        std::ostringstream line;
        line << "call " << i << " " << c.name;
        if (std::strcmp(c.name, "writecard") == 0 || std::strcmp(c.name, "readcard") == 0)
            line << "(" << block << ")";
        line << " fault "
             << (kind != nullptr ? kind->name : "none") << ": " << int(r) << " (implied "
             << int(want.code) << "), " << static_cast<int>(ms) << " ms";
        if (config_.verbose) std::printf("%s\n", line.str().c_str());

        if (ms > c.bound_ms + kSlackMs) {
            report_.over_bound++;
            problem(line.str() + ": over its bound");
        }
        if (!outputs_ok) {
            report_.wrong_results++;
            problem(line.str() + ": wrong outputs");
        } else if (!as_implied) {
            if (kind == nullptr && r != 0) {
                // Lost to the fault of the call before (the most it may cost),
                // or to an earlier one (which it must not).
                report_.lost_to_earlier_fault++;
                problem(line.str() + (previous_faulted ? ": lost to the previous call's fault"
                                                       : ": lost, though the previous call was clean"));
                if (!previous_faulted) report_.wrong_results++;
            } else {
                report_.wrong_results++;
                problem(line.str() + ": wrong code");
            }
        }

        if (std::strcmp(c.name, "writecard") == 0) {
            if (r == 0) {
                std::copy(data.begin(), data.end(), expected_.begin() + block * 16);
                pending_block_ = -1;
            } else {
                pending_block_ = block;
                pending_data_ = data;
            }
        }
        if (kind != nullptr && kind->kind == Kind::kHangUp) reopen();
        return kind != nullptr;
    }

    Config config_;
    std::mt19937 rng_;
    Report report_;
    sim::Simulator* sim_ = nullptr;
    test::PortDir* ports_ = nullptr;
    sim::CardMemory expected_{};
    int pending_block_ = -1;
    std::size_t sent_ = 0;  // requests sent since the simulator (re)started
    Bytes pending_data_;
};

}  // namespace

Report run(const Config& config) { return Soak(config).run(); }

std::string summary(const Report& r) {
    std::ostringstream s;
    s << "calls " << r.calls << ", with a fault " << r.faulted << ", reopens after hang-up "
      << r.reopens << "\n";
    for (const auto& [name, n] : r.faults) s << "  fault " << name << ": " << n << "\n";
    s << "calls lost to an earlier fault: " << r.lost_to_earlier_fault << " (target 0)\n";
    s << "wrong results: " << r.wrong_results << ", calls over their bound: " << r.over_bound
      << " (slowest " << static_cast<int>(r.slowest_ms) << " ms over its waits)\n";
    s << "card memory as written: " << (r.memory_matches ? "yes" : "NO") << "\n";
    s << "descriptors " << r.fds_before << " -> " << r.fds_after << ", threads "
      << r.threads_before << " -> " << r.threads_after << "\n";
    for (const std::string& p : r.problems) s << "  " << p << "\n";
    return s.str();
}

}  // namespace pkm::soak
