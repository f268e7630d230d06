// The library's link opened on a simulated reader, one per test; shared
// helpers of the command suites.
#ifndef PKM_TESTS_COMMANDS_SIMLINK_H
#define PKM_TESTS_COMMANDS_SIMLINK_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "Bursts.h"
#include "Frames.h"
#include "PkMifare232.h"
#include "PortDir.h"
#include "protocol/frame.h"
#include "sim/ReaderSim.h"

namespace pkm::test {

using Bytes = std::vector<uint8_t>;
using Key = sim::Key;

// Test keys. The factory key of every sector is FF..FF for key A and B.
constexpr Key kFactoryKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Key kZeroKey{0, 0, 0, 0, 0, 0};
// Bytes that a faulty mask (or none) would leave recognisable.
constexpr Key kOddKey{0x00, 0x5A, 0xA5, 0x12, 0xFF, 0x01};
constexpr Key kNewKey{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
constexpr Key kNewPassword{0x31, 0x32, 0x33, 0x34, 0x35, 0x36};

// The key as it must travel: every byte xor-ed with the mask.
inline Bytes masked(const Key& key) {
    Bytes out;
    for (uint8_t b : key) out.push_back(static_cast<uint8_t>(b ^ protocol::kKeyMask));
    return out;
}

// Concatenates byte runs into one payload.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A request frame as it must go out: 02 code N payload crc 03.
inline Bytes frame(uint8_t code, const Bytes& payload) {
    Bytes body(payload.size() + 2);
    body[0] = code;
    body[1] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), body.begin() + 2);
    return frame_of(body);
}

// A reply frame the reader could send: 02 code N status data crc 03.
inline Bytes reply(uint8_t code, uint8_t status, const Bytes& data = {}) {
    return reply_of(code, status, data);
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// A simulator on a pseudo-terminal, linked as com1 of a private port folder,
// and the library's link opened on it. Tests that want other simulator
// options override options(); those that want the link closed, open_link().
class SimLink : public ::testing::Test {
protected:
    static inline const int kPort = port_number(1);

    virtual sim::Options options() { return {}; }
    virtual bool open_link() { return true; }

    void SetUp() override {
        sim_ = std::make_unique<sim::Simulator>(options());
        ASSERT_TRUE(sim_->start());
        ports_.link(kPort, sim_->device());
        if (open_link()) {
            ASSERT_EQ(Pelk_232_opencom(kPort), 0);
        }
    }
    void TearDown() override {
        Pelk_232_closecom();
        sim_.reset();
    }

    sim::Simulator& sim() { return *sim_; }

    // Waits until the simulator has handled `n` requests in all and the
    // library's final acknowledgement, if any, has arrived.
    void settle(std::size_t n) { ASSERT_TRUE(sim_->wait_requests(n, 3000)) << "requests " << n; }

    PortDir ports_;
    std::unique_ptr<sim::Simulator> sim_;
};

// Plays the reader by hand for the next request: the simulator is told to
// stay silent (it drops the request), and once it has, these bursts go out
// after a lead of lead_ms. Given plain chunks, each is sent with a pause
// around it long enough to end a chunk.
class HandAnswer {
public:
    HandAnswer(sim::Simulator& s, const std::vector<Bytes>& chunks)
        : HandAnswer(s, spaced(chunks), 5) {}
    HandAnswer(sim::Simulator& s, std::vector<Burst> bursts, int lead_ms = 0) : sim_(s) {
        const std::size_t before = s.requests_handled();
        s.inject(sim::Fault::kSilence);
        thread_ = std::thread([this, before, lead_ms, bursts = std::move(bursts)] {
            const auto start = std::chrono::steady_clock::now();
            while (sim_.requests_handled() <= before) {
                if (ms_since(start) > 3000) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(lead_ms));
            play_bursts(bursts, [this](const uint8_t* data, std::size_t len) {
                sim_.send_raw(Bytes(data, data + len));
                return true;
            });
        });
    }
    ~HandAnswer() { thread_.join(); }
    HandAnswer(const HandAnswer&) = delete;
    HandAnswer& operator=(const HandAnswer&) = delete;

private:
    static std::vector<Burst> spaced(const std::vector<Bytes>& chunks) {
        std::vector<Burst> out;
        for (const Bytes& c : chunks) out.push_back({c, 40, false});
        return out;
    }

    sim::Simulator& sim_;
    std::thread thread_;
};

}  // namespace pkm::test

#endif
