#include "Soak.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "PkMifare232.h"
#include "PortDir.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/reader_status.h"
#include "sim/ReaderSim.h"

namespace pkm::soak {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using sim::Fault;

constexpr int kPort = 1;
// Sent as the right key and also as the new key of a key change, so a change that succeeds leaves
// the sectors usable with the same key for the rest of the run.
const uint8_t kFactoryKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kWrongKey[6] = {0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68};
// Plays the same part for passwords: it is the right one, the one initdvpwd sends and the new one
// of a password change, so later calls need not track which password is current.
const uint8_t kZero[6] = {0, 0, 0, 0, 0, 0};
const uint8_t kWrongPassword[6] = {9, 8, 7, 6, 5, 4};
// Data blocks of sectors 1..3 (no manufacturer block, no trailers).
constexpr int kBlocks[] = {4, 5, 6, 8, 9, 10, 12, 13, 14};

// Counts the names in a directory that do not begin with a dot, which leaves out the "." and ".."
// entries. While /proc/self/fd is being read, the open directory stream has a descriptor there
// too, hence the one taken off for that path.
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
    kSilence,
    kNoReply,
    kLateReply,
    kLateAck,
    kWrongAck,
    kMergedAck,
    kBadChecksum,
    kShortReply,
    kLongReply,
    kOverlong,
    kForeignFrame,
    kStrayAfterRequest,
    kStrayBeforeRequest,
    kHangUp,
    kReplyTwice,
};
struct KindInfo {
    Kind kind;
    // Config::kinds is matched against this text exactly, and it is also the key in
    // Report::faults. Renaming one means changing the tests that pick it; a name that matches no
    // entry selects nothing.
    const char* name;
    // Share of the draw relative to the kinds enabled for the run. With all of them enabled the
    // weights add up to 19, so a late reply comes in 3 of 19 faults; with fewer kinds the shares
    // grow.
    int weight;
};
constexpr KindInfo kKinds[] = {
    {Kind::kSilence, "silence", 2},
    {Kind::kNoReply, "no reply", 1},
    {Kind::kLateReply, "late reply", 3},
    {Kind::kLateAck, "late acknowledgement", 3},
    {Kind::kWrongAck, "wrong acknowledgement byte", 1},
    {Kind::kMergedAck, "acknowledgement and reply merged", 1},
    {Kind::kBadChecksum, "bad checksum", 1},
    {Kind::kShortReply, "reply one byte short", 1},
    {Kind::kLongReply, "reply one byte long", 1},
    {Kind::kOverlong, "overlong burst", 1},
    {Kind::kForeignFrame, "reply of another command first", 1},
    {Kind::kStrayAfterRequest, "stray bytes before the acknowledgement", 1},
    {Kind::kStrayBeforeRequest, "stray bytes before the request", 1},
    {Kind::kHangUp, "hang-up, then reopen", 1},
    {Kind::kReplyTwice, "reply sent twice", 1},
};

// What a call gave, filled with a sentinel before it.
struct Outputs {
    // The first version byte sent by the simulator lies between 0x40 and 0x7F, so a success that
    // leaves these bytes untouched cannot pass for a match.
    uint8_t version[3] = {0xEE, 0xEE, 0xEE};
    uint8_t state = 0xEE;
    uint8_t type = 0xEE;
    uint8_t info[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    int32_t len = 16;
    uint8_t data[90] = {};
};

enum Cmd {
    kReset,
    kVersion,
    kState,
    kLightBeep,
    kSleep,
    kLogon,
    kSetPassword,
    kChangePassword,
    kCardType,
    kChangeKey,
    kWrite,
    kRead,
    kCommandCount
};
const uint8_t kCodes[kCommandCount] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                       0x07, 0x06, 0x08, 0x22, 0x23, 0x24};
const char* const kNames[kCommandCount] = {"resetdv",     "getdvver",  "getdvstate", "lightbeepdv",
                                           "sleepdv",     "logondv",   "initdvpwd",  "changedvpwd",
                                           "getcardtype", "changepwd", "writecard",  "readcard"};

// Codes a call may give without an accepted reply of its own: the library's
// failures (1 closed, 2 malformed or line failure, 3 write, 4 no answer, 6,
// 255). Which of them a command gives does not matter to the soak; a
// reader status or a success does.
bool library_failure(uint8_t r) {
    return r == 1 || r == 2 || r == 3 || r == 4 || r == 6 || r == 255;
}

class Soak {
public:
    explicit Soak(const Config& config) : config_(config), rng_(config.seed) {
        for (int i = 0; i < kCommandCount; ++i) commands_.push_back(i);
        if (!config.commands.empty()) commands_ = config.commands;
        for (const KindInfo& k : kKinds) {
            // An empty list in the configuration keeps all kinds. The pointers refer to the
            // constant table kKinds, so they stay valid for the life of the object.
            if (config.kinds.empty() ||
                std::find(config.kinds.begin(), config.kinds.end(), k.name) != config.kinds.end())
                kinds_.push_back(&k);
        }
    }

    // The counts before and after are taken outside the inner block, so whatever the library, the
    // simulator and the port directory opened has to be gone by the second count. An early return
    // through fail leaves the later counts at 0, but has already counted a wrong result, so
    // clean() is false.
    Report run() {
        report_.fds_before = count_entries("/proc/self/fd");
        report_.threads_before = count_entries("/proc/self/task");
        {
            test::PortDir ports;
            sim::Options options;
            options.record = false;
            options.card = tagged_card();
            // Seeds the candidates for all 64 blocks, not just those in kBlocks. Nothing is added
            // for the others later, so the manufacturer block and the trailers must end the run
            // exactly as they began.
            for (int b = 0; b < 64; ++b)
                possible_[b].insert(
                    Bytes(options.card.begin() + b * 16, options.card.begin() + b * 16 + 16));
            sim::Simulator s(options);
            sim_ = &s;
            ports_ = &ports;
            if (!s.start()) return fail("simulator did not start");
            // The device exists once the simulator has started, and opencom finds it through this
            // link, so the three steps must stay in this order.
            ports.link(kPort, s.device());
            if (Pelk_232_opencom(kPort) != 0) return fail("opencom failed");
            for (int i = 0; i < config_.calls; ++i) {
                one_call(i);
                if (config_.stop_at_first_wrong && report_.wrong_results != 0) break;
            }
            Pelk_232_closecom();
            // Late answers still owed are done within the longest lateness.
            std::this_thread::sleep_for(std::chrono::milliseconds(config_.max_late_ms + 500));
            const sim::CardMemory card = s.card();
            report_.memory_consistent = true;
            for (int b = 0; b < 64; ++b) {
                const Bytes now(card.begin() + b * 16, card.begin() + b * 16 + 16);
                // Membership in a set is tested rather than equality with the last write, because
                // a write whose answer was lost may or may not have reached the card.
                if (possible_[b].count(now) == 0) {
                    report_.memory_consistent = false;
                    problem("block " + std::to_string(b) + " holds data never written to it");
                }
            }
            // The simulator is destroyed at the end of this block, so the pointer is cleared
            // first.
            sim_ = nullptr;
        }
        report_.fds_after = count_entries("/proc/self/fd");
        report_.threads_after = count_entries("/proc/self/task");
        return report_;
    }

private:
    // Every data block distinct: its number, a sequence number of 0 and
    // bytes from the seed.
    sim::CardMemory tagged_card() {
        sim::CardMemory card = sim::fresh_card();
        for (int b : kBlocks) {
            uint8_t* d = card.data() + b * 16;
            d[0] = static_cast<uint8_t>(b);
            // one_call raises the sequence number before using it, so the first write carries 1
            // and differs from this initial content even when it goes to the same block.
            d[1] = d[2] = d[3] = d[4] = 0;
            for (int i = 5; i < 16; ++i) d[i] = static_cast<uint8_t>(rng_());
        }
        return card;
    }

    // Ends a run that could not be set up. Counting a wrong result makes the report fail clean(),
    // while first_wrong_call stays at -1 because no call was to blame.
    Report fail(const char* what) {
        problem(what);
        report_.wrong_results++;
        return report_;
    }
    void problem(const std::string& what) {
        // Only the texts are capped at 20; the counters in the report go on, and callers raise
        // them themselves.
        if (report_.problems.size() < 20) report_.problems.push_back(what);
    }
    // Gives 0 to n - 1, and n must be positive because it is the divisor. Plain modulo on mt19937
    // gives the same numbers with every standard library, which the std distributions do not
    // promise, so a seed can be replayed elsewhere.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    // Weighted draw: r starts below the total and each weight passed over is taken off it. With
    // all kinds enabled and r = 4, silence leaves 2, no reply leaves 1, and 1 is below the 3 of
    // late reply, which is chosen. The list must not be empty; one_call checks that first.
    const KindInfo& pick_kind() {
        int total = 0;
        for (const KindInfo* k : kinds_) total += k->weight;
        int r = pick(total);
        for (const KindInfo* k : kinds_) {
            if (r < k->weight) return *k;
            r -= k->weight;
        }
        // Not reached, as r is below the sum of the weights; it gives the function a value on
        // every path.
        return *kinds_.front();
    }

    void inject(Kind k) {
        switch (k) {
            case Kind::kStrayBeforeRequest:
                sim_->send_raw({0x11, 0x22, 0x33});
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                break;
            case Kind::kSilence:
                sim_->inject(Fault::kSilence);
                break;
            case Kind::kNoReply:
                sim_->inject(Fault::kNoReply);
                break;
            case Kind::kLateReply:
            case Kind::kLateAck:
                sim_->set_late(1200 + static_cast<unsigned>(
                                          pick(static_cast<int>(config_.max_late_ms) - 1200 + 1)),
                               true);
                sim_->inject(k == Kind::kLateAck ? Fault::kLateAck : Fault::kLateReply);
                break;
            case Kind::kWrongAck:
                sim_->inject(Fault::kWrongAck);
                break;
            case Kind::kMergedAck:
                sim_->inject(Fault::kMergedAck);
                break;
            case Kind::kBadChecksum:
                sim_->inject(Fault::kBadChecksum);
                break;
            case Kind::kShortReply:
                sim_->inject(Fault::kShortReply);
                break;
            case Kind::kLongReply:
                sim_->inject(Fault::kLongReply);
                break;
            case Kind::kOverlong:
                sim_->inject(Fault::kOverlong);
                break;
            case Kind::kForeignFrame:
                sim_->inject(Fault::kForeignFrame);
                break;
            case Kind::kStrayAfterRequest:
                sim_->inject(Fault::kStaleBefore);
                break;
            case Kind::kHangUp:
                sim_->inject(Fault::kHangUp);
                break;
            case Kind::kReplyTwice:
                sim_->inject(Fault::kReplyTwice);
                break;
        }
    }

    // Closes the library's side before the simulator stops, then links the port again, since the
    // restarted simulator is asked anew for its device. The candidate sets are not reset, so the
    // checks rely on the card keeping its content over the restart.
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
    }

    // Checks one call's result and outputs; returns a reason when wrong.
    std::string judge(int cmd, uint8_t r, const Outputs& o, bool wrong, int block,
                      const Bytes& data, bool short_possible) {
        using namespace protocol;
        // The commands for which a reader status may come back as the result. Log-on can carry a
        // wrong password but is not among them, so a refused log-on has to show as a library
        // failure, and any other nonzero code from it is judged wrong.
        const bool status_kind = cmd == kChangePassword || cmd == kCardType || cmd == kChangeKey ||
                                 cmd == kWrite || cmd == kRead;
        if (r != 0) {
            // Accepted for any request, with or without a fault: losing an answer is allowed,
            // while taking another request's answer for one's own is not.
            if (library_failure(r)) return {};
            // A reader status: only the refusal this request earned.
            if (status_kind && wrong) {
                const uint8_t want =
                    cmd == kChangePassword ? kStatusWrongPassword : kStatusAuthFailed;
                if (r == want) {
                    // A refusal carries no data, or one byte 0x00 more when
                    // faulted so.
                    if (cmd == kRead && o.len != 0 &&
                        !(short_possible && o.len == 1 && o.data[0] == 0))
                        return "a refusal with data";
                    return {};
                }
            }
            return "code " + std::to_string(r) + " is not this request's";
        }
        if (wrong) return "success with a wrong key or password";
        switch (cmd) {
            case kVersion:
                if (std::memcmp(o.version, version_.data(), 3) != 0) return "another version";
                break;
            case kState:
                // The expected state is between 1 and 250, so 0 cannot be a genuine one. It is let
                // through only close to a reply of altered length, where the state byte may be the
                // one missing.
                if (o.state != state_ && !(o.state == 0 && short_possible)) return "another state";
                break;
            case kLogon:
                // Asks the simulator itself, so a success built from some other answer shows as a
                // reader that is still logged off.
                if (!sim_->logged_on()) return "log-on reported, reader logged off";
                break;
            case kSetPassword:
                if (!sim_->logged_on()) return "password set while logged off";
                break;
            case kCardType: {
                // The simulated card's identity. The fifth info byte must be the exclusive or of
                // these four, here 0x22.
                const uint8_t uid[4] = {0xDE, 0xAD, 0xBE, 0xEF};
                if (o.type != 0x08 || std::memcmp(o.info, uid, 4) != 0 ||
                    o.info[4] != (0xDE ^ 0xAD ^ 0xBE ^ 0xEF) || o.info[5] != 0x08 ||
                    o.info[6] != 0x04 || o.info[7] != 0x00)
                    return "card type outputs not the card's";
                break;
            }
            case kWrite: {
                const sim::CardMemory card = sim_->card();
                if (!std::equal(data.begin(), data.end(), card.begin() + block * 16))
                    return "write reported, block does not hold its data";
                break;
            }
            case kRead: {
                const int32_t n = o.len;
                // A normal read gives 16 bytes. One less or one more passes only when a short or
                // long reply was injected at this call or in the two before it.
                if (n != 16 && !(short_possible && (n == 15 || n == 17)))
                    return "read of " + std::to_string(n) + " bytes";
                bool known = false;
                // Compares with each content the block may hold, over at most 16 bytes. A 15-byte
                // read is matched on its 15 bytes, and the 17th byte of a long one is checked
                // apart below.
                for (const Bytes& p : possible_[block])
                    known =
                        known || std::equal(o.data, o.data + std::min(n, int32_t{16}), p.begin());
                if (!known) return "data never written to this block";
                if (n == 17 && o.data[16] != 0) return "extra byte";
                break;
            }
            // Reset, light and beep, sleep, password change and key change return no data, so for
            // them a success with the right key or password is enough.
            default:
                break;
        }
        return {};
    }

    void one_call(int i) {
        const int cmd =
            commands_[static_cast<std::size_t>(pick(static_cast<int>(commands_.size())))];
        const int block = kBlocks[pick(static_cast<int>(std::size(kBlocks)))];
        const bool keyed = cmd == kLogon || cmd == kChangePassword || cmd == kRead ||
                           cmd == kWrite || cmd == kChangeKey;
        const bool wrong = keyed && pick(100) < config_.wrong_key_percent;
        const uint8_t* key = wrong ? kWrongKey : kFactoryKey;
        const uint8_t* password = wrong ? kWrongPassword : kZero;
        Bytes data(16);
        data[0] = static_cast<uint8_t>(block);
        ++sequence_;
        std::memcpy(data.data() + 1, &sequence_, 4);
        for (int k = 5; k < 16; ++k) data[k] = static_cast<uint8_t>(rng_());

        // The version and state this request's reply must carry.
        version_ = {static_cast<uint8_t>(0x40 + (i >> 16 & 0x3F)), static_cast<uint8_t>(i >> 8),
                    static_cast<uint8_t>(i)};
        state_ = static_cast<uint8_t>(1 + i % 250);
        sim_->set_version(version_);
        sim_->set_state(state_);

        if (pick(100) < config_.noise_percent) {
            std::vector<uint8_t> noise(1 + static_cast<std::size_t>(pick(3)));
            for (uint8_t& b : noise) {
                b = static_cast<uint8_t>(pick(255));
                if (b >= protocol::kAck) ++b;  // never 0x55
            }
            sim_->send_raw_after(
                static_cast<unsigned>(pick(static_cast<int>(config_.noise_within_ms))), noise);
            report_.noise++;
        }
        const bool faulted = !kinds_.empty() && pick(100) < config_.fault_percent;
        const KindInfo* kind = faulted ? &pick_kind() : nullptr;
        if (kind != nullptr) {
            report_.faulted++;
            report_.faults[kind->name]++;
            inject(kind->kind);
            if (kind->kind == Kind::kShortReply || kind->kind == Kind::kLongReply) last_shape_ = i;
        }
        // A reply of odd length may be one faulted a call or two before (the
        // fault lands on the next request the reader takes up).
        const bool short_possible = last_shape_ >= 0 && i - last_shape_ <= 2;

        if (cmd == kWrite) possible_[block].insert(data);
        Outputs o;
        const auto t0 = Clock::now();
        uint8_t r = 0;
        switch (cmd) {
            case kReset:
                r = Pelk_232_resetdv();
                break;
            case kVersion:
                r = Pelk_232_getdvver(o.version);
                break;
            case kState:
                r = Pelk_232_getdvstate(&o.state);
                break;
            case kLightBeep:
                r = Pelk_232_lightbeepdv(1, 0, 0);
                break;
            case kSleep:
                r = Pelk_232_sleepdv(1);
                break;
            case kLogon:
                r = Pelk_232_logondv(password);
                break;
            case kSetPassword:
                r = Pelk_232_initdvpwd(kZero);
                break;
            case kChangePassword:
                r = Pelk_232_changedvpwd(password, kZero);
                break;
            case kCardType:
                r = Pelk_232_getcardtype(0, &o.type, o.info);
                break;
            case kChangeKey:
                r = Pelk_232_changepwd(block, 0, key, kFactoryKey);
                break;
            case kWrite:
                r = Pelk_232_writecard(block, 1, 0, 0, key, 16, data.data());
                break;
            default:
                r = Pelk_232_readcard(block, 1, 0, 0, key, &o.len, o.data);
                break;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        report_.calls++;
        report_.slowest_ms = std::max(report_.slowest_ms, ms);

        const std::string why = judge(cmd, r, o, wrong, block, data, short_possible);
        std::ostringstream line;
        line << "call " << i << " " << kNames[cmd];
        if (cmd == kWrite || cmd == kRead || cmd == kChangeKey) line << "(" << block << ")";
        if (wrong) line << " wrong key";
        line << " fault " << (kind != nullptr ? kind->name : "none") << ": " << int(r) << ", "
             << static_cast<int>(ms) << " ms";
        if (config_.verbose)
            std::printf("%s%s%s\n", line.str().c_str(), why.empty() ? "" : ": ", why.c_str());

        if (ms > kCallBoundMs) {
            report_.over_bound++;
            problem(line.str() + ": over its bound");
        }
        // Past the bound, a later request of the same command may take an
        // answer: allowed when one of this command's answers came that late
        // (less the time the library takes to see it) in the last seconds.
        const bool past_bound =
            !why.empty() && sim_->longest_lateness_ms(15000, kCodes[cmd]) + 300 >= protocol::kOwedBoundMs;
        if (past_bound) {
            report_.past_bound++;
            problem(line.str() + ": " + why + " (past the bound)");
        } else if (!why.empty()) {
            report_.wrong_results++;
            if (report_.first_wrong_call < 0) report_.first_wrong_call = i;
            problem(line.str() + ": " + why);
        } else if (r == 0 || (r != 0 && !library_failure(r))) {
            report_.successes++;
        } else if (kind == nullptr) {
            report_.lost_to_earlier_fault++;
        }
        if (r == 0 && cmd == kWrite) possible_[block] = {data};
        if (r == 0 && cmd == kRead && o.len == 16) possible_[block] = {Bytes(o.data, o.data + 16)};
        if (kind != nullptr && kind->kind == Kind::kHangUp) reopen();
    }

    Config config_;
    std::mt19937 rng_;
    std::vector<int> commands_;
    std::vector<const KindInfo*> kinds_;
    Report report_;
    // Points to the simulator local to run() and is set only while that block is active.
    sim::Simulator* sim_ = nullptr;
    test::PortDir* ports_ = nullptr;
    std::set<Bytes> possible_[64];  // what each block may hold
    uint32_t sequence_ = 0;
    std::array<uint8_t, 3> version_{};
    uint8_t state_ = 0;
    // Index of the last call given a short or long reply; -1 until there is one.
    int last_shape_ = -1;
};

}  // namespace

Report run(const Config& config) { return Soak(config).run(); }

std::string summary(const Report& r) {
    std::ostringstream s;
    s << "calls " << r.calls << ", with a fault of their own " << r.faulted
      << ", reopens after hang-up " << r.reopens << "\n";
    for (const auto& [name, n] : r.faults) s << "  fault " << name << ": " << n << "\n";
    s << "successes (0 or the reader's own status): " << r.successes << "\n";
    s << "calls lost to earlier faults: " << r.lost_to_earlier_fault << "\n";
    s << "noise bursts: " << r.noise << "\n";
    s << "past the bound (the window): " << r.past_bound << "\n";
    s << "wrong results: " << r.wrong_results;
    if (r.first_wrong_call >= 0) s << " (first at call " << r.first_wrong_call << ")";
    s << ", calls over " << static_cast<int>(kCallBoundMs) << " ms: " << r.over_bound
      << " (slowest " << static_cast<int>(r.slowest_ms) << " ms)\n";
    s << "card memory holds only written data: " << (r.memory_consistent ? "yes" : "NO") << "\n";
    s << "descriptors " << r.fds_before << " -> " << r.fds_after << ", threads " << r.threads_before
      << " -> " << r.threads_after << "\n";
    for (const std::string& p : r.problems) s << "  " << p << "\n";
    return s.str();
}

}  // namespace pkm::soak
