// End-to-end work with the simulated reader and its card: data written and
// read back, keys refused and changed, the reader's password, the reader's
// own data, and the light-and-beep wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "CommandTable.h"
#include "SimLink.h"

namespace pkm::test {
namespace {

constexpr int32_t kKeyA = 0;
constexpr int32_t kKeyB = 4;

Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 13 * i);
    return b;
}

Bytes card_bytes(const sim::CardMemory& card, std::size_t block, std::size_t offset,
                 std::size_t n) {
    const auto* p = card.data() + block * sim::kBlockSize + offset;
    return Bytes(p, p + n);
}

// Puts sector `sector` in trailer condition 011 (keys FF..): key B is a key
// there and in charge of the trailer; the data blocks stay open to both.
void key_b_in_charge(sim::Simulator& sim, int sector) {
    sim::CardMemory card = sim.card();
    std::copy_n("\x7F\x07\x88\x69", 4, card.begin() + (sector * 4 + 3) * sim::kBlockSize + 6);
    sim.set_card(card);
}

class Card : public SimLink {
protected:
    // Reads and returns what came, checking the result.
    Bytes read(int32_t addr, int32_t blocks, int32_t offset, int32_t len, int32_t key_mode,
               const Key& key, uint8_t expected_result = 0) {
        std::vector<uint8_t> data(90, 0xEE);
        int32_t n = len;
        EXPECT_EQ(Pelk_232_readcard(addr, blocks, offset, key_mode, key.data(), &n, data.data()),
                  expected_result);
        EXPECT_GE(n, 0);
        return Bytes(data.begin(), data.begin() + std::max(n, 0));
    }
};

TEST_F(Card, WriteThenReadBack) {
    const Bytes one = pattern(16, 0x10);
    EXPECT_EQ(Pelk_232_writecard(4, 1, 0, kKeyA, kFactoryKey.data(), 16, one.data()), 0);
    EXPECT_EQ(read(4, 1, 0, 16, kKeyA, kFactoryKey), one);
    EXPECT_EQ(card_bytes(sim().card(), 4, 0, 16), one);

    // Three blocks at once (the longest request) and back, with key B.
    key_b_in_charge(sim(), 2);
    const Bytes three = pattern(48, 0x77);
    EXPECT_EQ(Pelk_232_writecard(8, 3, 0, kKeyB, kFactoryKey.data(), 48, three.data()), 0);
    EXPECT_EQ(read(8, 3, 0, 48, kKeyB, kFactoryKey), three);
    EXPECT_EQ(read(9, 1, 0, 16, 0x104, kFactoryKey), Bytes(three.begin() + 16, three.begin() + 32));

    // Part of a block: only those bytes change.
    const Bytes part = pattern(6, 0xA0);
    EXPECT_EQ(Pelk_232_writecard(4, 0, 10, kKeyA, kFactoryKey.data(), 6, part.data()), 0);
    Bytes expected = one;
    std::copy(part.begin(), part.end(), expected.begin() + 10);
    EXPECT_EQ(read(4, 1, 0, 16, kKeyA, kFactoryKey), expected);
    EXPECT_EQ(read(4, 0, 10, 6, kKeyA, kFactoryKey), part);
    EXPECT_EQ(read(4, 0, 0x108, 3, kKeyA, kFactoryKey),
              Bytes(expected.begin() + 8, expected.begin() + 11));
}

TEST_F(Card, WrongKeyIsRefusedAndChangesNothing) {
    const Key wrong{1, 2, 3, 4, 5, 6};
    const sim::CardMemory before = sim().card();
    const Bytes data = pattern(16, 0x55);
    EXPECT_EQ(Pelk_232_writecard(4, 1, 0, kKeyA, wrong.data(), 16, data.data()),
              sim::kStatusAuthFailed);
    EXPECT_EQ(read(4, 1, 0, 16, kKeyA, wrong, sim::kStatusAuthFailed), Bytes{});
    EXPECT_EQ(Pelk_232_changepwd(4, kKeyA, wrong.data(), kNewKey.data()), sim::kStatusAuthFailed);
    EXPECT_EQ(sim().card(), before);
}

TEST_F(Card, ChangedKeyOpensTheSectorAndTheOldOneNoLonger) {
    // Key A of sector 1 (blocks 4..7), addressed through one of its blocks.
    EXPECT_EQ(Pelk_232_changepwd(5, kKeyA, kFactoryKey.data(), kNewKey.data()), 0);
    const sim::CardMemory card = sim().card();
    EXPECT_EQ(card_bytes(card, 7, 0, 6), Bytes(kNewKey.begin(), kNewKey.end()));
    read(4, 1, 0, 16, kKeyA, kFactoryKey, sim::kStatusAuthFailed);
    EXPECT_EQ(read(4, 1, 0, 16, kKeyA, kNewKey), Bytes(16, 0));
    // Key B is untouched (readable there, as from the factory); other
    // sectors keep their keys.
    EXPECT_EQ(card_bytes(sim().card(), 7, 10, 6), Bytes(6, 0xFF));
    EXPECT_EQ(read(8, 1, 0, 16, kKeyA, kFactoryKey), Bytes(16, 0));

    // Key B, with the mode's low byte only, where key B is a key.
    key_b_in_charge(sim(), 2);
    EXPECT_EQ(Pelk_232_changepwd(8, 0x104, kFactoryKey.data(), kOddKey.data()), 0);
    EXPECT_EQ(card_bytes(sim().card(), 11, 10, 6), Bytes(kOddKey.begin(), kOddKey.end()));
    const Bytes data = pattern(16, 0x31);
    EXPECT_EQ(Pelk_232_writecard(10, 1, 0, kKeyB, kOddKey.data(), 16, data.data()), 0);
    EXPECT_EQ(read(10, 1, 0, 16, kKeyA, kFactoryKey), data);
}

TEST_F(Card, TypeAndInfo) {
    uint8_t type = 0;
    uint8_t info[8] = {};
    EXPECT_EQ(Pelk_232_getcardtype(0, &type, info), 0);
    EXPECT_EQ(type, 0x08);
    const Bytes block0 = card_bytes(sim().card(), 0, 0, 5);  // UID and check byte
    EXPECT_EQ(Bytes(info, info + 5), block0);
    EXPECT_EQ(Bytes(info + 5, info + 8), Bytes({0x08, 0x04, 0x00}));
    EXPECT_EQ(Bytes(info, info + 4), Bytes({0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST_F(Card, ReaderPassword) {
    const Key second{9, 8, 7, 6, 5, 4};
    EXPECT_EQ(Pelk_232_initdvpwd(kNewPassword.data()), 255) << "set without log-on";
    EXPECT_EQ(Pelk_232_logondv(kZeroKey.data()), 0);
    EXPECT_EQ(Pelk_232_initdvpwd(kNewPassword.data()), 0);
    EXPECT_EQ(sim().password(), kNewPassword);
    EXPECT_EQ(Pelk_232_logondv(kZeroKey.data()), 255);
    EXPECT_EQ(Pelk_232_logondv(kNewPassword.data()), 0);
    EXPECT_EQ(Pelk_232_changedvpwd(kZeroKey.data(), second.data()), sim::kStatusWrongPassword);
    EXPECT_EQ(Pelk_232_changedvpwd(kNewPassword.data(), second.data()), 0);
    EXPECT_EQ(sim().password(), second);
    EXPECT_EQ(Pelk_232_logondv(second.data()), 0);
}

class ReaderData : public SimLink {
protected:
    sim::Options options() override {
        sim::Options o;
        o.version = {0x09, 0x00, 0xF1};
        o.state = 0x5C;
        return o;
    }
};

TEST_F(ReaderData, VersionAndState) {
    uint8_t ver[3] = {};
    uint8_t state = 0;
    EXPECT_EQ(Pelk_232_getdvver(ver), 0);
    EXPECT_EQ(Bytes(ver, ver + 3), Bytes({0x09, 0x00, 0xF1}));
    EXPECT_EQ(Pelk_232_getdvstate(&state), 0);
    EXPECT_EQ(state, 0x5C);
    EXPECT_EQ(Pelk_232_resetdv(), 0);
    EXPECT_EQ(Pelk_232_sleepdv(0), 0);
    settle(4);
    EXPECT_EQ(sim().acks_received(), 2u) << "acknowledged only the two replies";
}

// The wait after light and beep: 50 + 230 a + 600 b ms, low bytes only.
// Sleeps never end early, so the lower bounds are firm; the upper bounds
// leave room for a loaded machine while still telling a from its high byte.
class LightBeep : public SimLink {
protected:
    double timed(int32_t a, int32_t b, uint8_t expected = 0) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Pelk_232_lightbeepdv(1, a, b), expected);
        return ms_since(start);
    }
};

TEST_F(LightBeep, WaitsForTheLowBytes) {
    const double none = timed(0, 0);
    EXPECT_GE(none, 50);
    EXPECT_LT(none, 230 + 50) << "waited as if a were nonzero";
    const double a1 = timed(257, 0);  // a = 1
    EXPECT_GE(a1, 280);
    EXPECT_LT(a1, 600 + 50) << "waited as if b were nonzero";
    const double b0 = timed(0, 256);  // b = 0
    EXPECT_LT(b0, 600 + 50) << "b's high byte counted";
}

TEST_F(LightBeep, NoWaitWithoutAcknowledgement) {
    sim().inject(sim::Fault::kWrongAck);
    EXPECT_LT(timed(0, 4, 255), 600) << "waited 2450 ms after a wrong acknowledgement";
}

}  // namespace
}  // namespace pkm::test
