// The twelve commands, each with arguments the simulated card and reader
// accept, the request frame those arguments must produce, and how the
// command reports failures.
#ifndef PKM_TESTS_COMMANDS_COMMANDTABLE_H
#define PKM_TESTS_COMMANDS_COMMANDTABLE_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "SimLink.h"

namespace pkm::test {

enum class Kind {
    kReset,     // acknowledgement only, receive failures passed on
    kAckOnly,   // light and beep, sleep: acknowledgement only, failures give 6
    kChecking,  // status must be 0; failures give 6 or 255
    kStatus,    // the reader's status returned; failures passed on or 2
};

// Every output a command can write, filled with a marker so that a write
// shows; the data buffer has exactly the documented room, on the heap, so
// the sanitizer sees a write past it.
struct Outputs {
    static constexpr uint8_t kMark = 0xEE;
    static constexpr int32_t kWanted = 16;

    uint8_t version[3];
    uint8_t state;
    uint8_t type;
    uint8_t info[8];
    int32_t len = kWanted;
    std::vector<uint8_t> data = std::vector<uint8_t>(90, kMark);

    Outputs() {
        std::memset(version, kMark, sizeof version);
        state = type = kMark;
        std::memset(info, kMark, sizeof info);
    }
    bool untouched() const {
        auto marked = [](const uint8_t* p, std::size_t n) {
            return std::all_of(p, p + n, [](uint8_t b) { return b == kMark; });
        };
        return marked(version, 3) && state == kMark && type == kMark && marked(info, 8) &&
               len == kWanted && marked(data.data(), data.size());
    }
};

struct Command {
    const char* name;
    Kind kind;
    // Reply lengths accepted; empty for commands without a reply.
    std::vector<uint32_t> accepted;
    bool or_longer;  // and every greater length
    // The length of the simulator's reply to `call`.
    uint32_t reply_len;
    // Runs before `call`, to put the reader in a state that accepts it.
    void (*prepare)();
    uint8_t (*call)(Outputs&);
    Bytes request;

    bool has_reply() const { return !accepted.empty(); }
    bool passes_failures() const { return kind == Kind::kReset || kind == Kind::kStatus; }
    uint8_t wrong_ack() const { return has_reply() ? 6 : 255; }
    uint8_t malformed() const { return kind == Kind::kChecking ? 255 : 2; }
    bool accepts(uint32_t len) const {
        if (or_longer && len >= accepted.front()) return true;
        return std::find(accepted.begin(), accepted.end(), len) != accepted.end();
    }
};

inline const Bytes& write_data16() {
    static const Bytes data = [] {
        Bytes d(16);
        for (int i = 0; i < 16; ++i) d[i] = static_cast<uint8_t>(0x40 + i);
        return d;
    }();
    return data;
}

inline const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"resetdv",
         Kind::kReset,
         {},
         false,
         0,
         nullptr,
         [](Outputs&) { return Pelk_232_resetdv(); },
         {0x02, 0x00, 0x00, 0x00, 0x03}},
        {"getdvver",
         Kind::kChecking,
         {6, 9},
         false,
         9,
         nullptr,
         [](Outputs& o) { return Pelk_232_getdvver(o.version); },
         {0x02, 0x01, 0x00, 0xC4, 0x03}},
        {"getdvstate",
         Kind::kChecking,
         {6, 7},
         false,
         7,
         nullptr,
         [](Outputs& o) { return Pelk_232_getdvstate(&o.state); },
         {0x02, 0x02, 0x00, 0x91, 0x03}},
        {"lightbeepdv",
         Kind::kAckOnly,
         {},
         false,
         0,
         nullptr,
         [](Outputs&) { return Pelk_232_lightbeepdv(1, 0, 0); },
         frame(0x03, {0x01, 0x00, 0x00})},
        {"sleepdv",
         Kind::kAckOnly,
         {},
         false,
         0,
         nullptr,
         [](Outputs&) { return Pelk_232_sleepdv(1); },
         {0x02, 0x04, 0x01, 0x00, 0x5A, 0x03}},
        {"logondv",
         Kind::kChecking,
         {6},
         false,
         6,
         nullptr,
         [](Outputs&) { return Pelk_232_logondv(kZeroKey.data()); },
         frame(0x05, masked(kZeroKey))},
        {"initdvpwd",
         Kind::kChecking,
         {6},
         false,
         6,
         [] { ASSERT_EQ(Pelk_232_logondv(kZeroKey.data()), 0); },
         [](Outputs&) { return Pelk_232_initdvpwd(kNewPassword.data()); },
         frame(0x07, masked(kNewPassword))},
        {"changedvpwd",
         Kind::kStatus,
         {6},
         false,
         6,
         nullptr,
         [](Outputs&) { return Pelk_232_changedvpwd(kZeroKey.data(), kNewPassword.data()); },
         frame(0x06, cat({masked(kZeroKey), masked(kNewPassword)}))},
        {"getcardtype",
         Kind::kStatus,
         {6, 15},
         false,
         15,
         nullptr,
         [](Outputs& o) { return Pelk_232_getcardtype(0x100, &o.type, o.info); },
         frame(0x08, {0x00})},
        {"changepwd",
         Kind::kStatus,
         {6},
         false,
         6,
         nullptr,
         [](Outputs&) { return Pelk_232_changepwd(5, 0, kFactoryKey.data(), kNewKey.data()); },
         frame(0x22, cat({{0x00, 0x05, 0x00}, masked(kFactoryKey), masked(kNewKey)}))},
        {"writecard",
         Kind::kStatus,
         {6},
         false,
         6,
         nullptr,
         [](Outputs&) {
             return Pelk_232_writecard(4, 1, 0, 0, kFactoryKey.data(), 16, write_data16().data());
         },
         frame(0x23,
               cat({{0x00, 0x04, 0x01, 0x00, 0x00, 0x00}, masked(kFactoryKey), write_data16()}))},
        {"readcard",
         Kind::kStatus,
         {6},
         true,
         22,
         nullptr,
         [](Outputs& o) {
             return Pelk_232_readcard(4, 0, 0, 0, kFactoryKey.data(), &o.len, o.data.data());
         },
         frame(0x24, cat({{0x00, 0x04, 0x00, 0x00, 0x00, 0x00}, masked(kFactoryKey)}))},
    };
    return table;
}

inline const Command& command(const char* name) {
    for (const Command& c : commands()) {
        if (std::strcmp(c.name, name) == 0) return c;
    }
    ADD_FAILURE() << "no command " << name;
    return commands().front();
}

}  // namespace pkm::test

#endif
