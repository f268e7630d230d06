// Argument checks of the card read and write: refused arguments give 7 and
// send nothing; accepted ones go out as the frame's header bytes.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "CommandTable.h"
#include "SimLink.h"

namespace pkm::test {
namespace {

struct Args {
    int32_t blocks, offset, length, key_mode;
    bool accepted;
};

const Args kRows[] = {
    // Part of one block: length up to 16 minus the offset's low byte.
    {0, 10, 6, 0, true},
    {0, 10, 7, 0, false},
    {0, 0, 16, 0, true},
    {0, 0, 17, 0, false},
    {0, 0, 0, 0, true},
    {0, 16, 0, 0, true},
    {0, 17, 0, 0, false},    // an offset above 16 admits no length at all
    {0, 0x10A, 6, 0, true},  // only the low byte counts, in the test and the frame
    {0, 0x10A, 7, 0, false},
    {0, 0x111, 0, 0, false},
    {0, -1, 0, 0, false},       // low byte 0xFF
    {0, -256, 16, 0, true},     // low byte 0
    {0, 1, INT_MAX, 0, false},  // a bound computed as a sum would wrap
    {0, INT_MIN, INT_MAX, 0, false},
    {0, 0, -1, 0, false},
    {0, 0, INT_MIN, 0, false},
    // Whole blocks: the length must be 16 per block; the offset is not tested.
    {1, 0, 16, 0, true},
    {1, 0, 15, 0, false},
    {1, 0, 32, 0, false},
    {1, 0, 0, 0, false},
    {2, 0, 32, 0, true},
    {2, 0, 16, 0, false},
    {3, 0, 48, 0, true},
    {3, 200, 48, 4, true},
    {1, -16, 16, 0, true},
    {3, 0, -48, 0, false},
    {4, 0, 64, 0, false},
    {-1, 0, 0, 0, false},
    {INT_MIN, 0, 0, 0, false},
    // Key mode: low byte 0 or 4.
    {0, 0, 6, 4, true},
    {0, 0, 6, 0x104, true},
    {0, 0, 6, 0x100, true},
    {0, 0, 6, -256, true},
    {0, 0, 6, 1, false},
    {0, 0, 6, 5, false},
    {0, 0, 6, 0xFF, false},
    {0, 0, 6, -4, false},
    {0, 0, 6, 0x400, true},  // low byte 0
};

std::string describe(const Args& a) {
    return "blocks " + std::to_string(a.blocks) + ", offset " + std::to_string(a.offset) +
           ", length " + std::to_string(a.length) + ", key mode " + std::to_string(a.key_mode);
}

// The 12 header bytes of an accepted request (address 8).
Bytes header(const Args& a) {
    return cat({{0x00, 0x08, static_cast<uint8_t>(a.blocks), static_cast<uint8_t>(a.offset),
                 static_cast<uint8_t>(a.length % 16), static_cast<uint8_t>(a.key_mode)},
                masked(kFactoryKey)});
}

class CardArguments : public SimLink {
protected:
    // Runs every row through `call`, which returns the result and the frame
    // it should have sent. Refused rows are checked to have sent nothing by
    // the state request that follows them being the only thing received.
    template <typename Call>
    void run_rows(Call call) {
        for (const Args& a : kRows) {
            SCOPED_TRACE(describe(a));
            settle(sim().requests_handled());
            sim().clear_received();
            Bytes expected;
            const uint8_t result = call(a, expected);
            if (a.accepted) {
                EXPECT_NE(result, 7);
                settle(sim().requests_handled());
                const Bytes got = sim().received();
                ASSERT_GE(got.size(), expected.size());
                EXPECT_EQ(Bytes(got.begin(), got.begin() + expected.size()), expected);
            } else {
                EXPECT_EQ(result, 7);
                uint8_t state = 0;
                EXPECT_EQ(Pelk_232_getdvstate(&state), 0);
                settle(sim().requests_handled());
                EXPECT_EQ(sim().received(),
                          cat({{0x02, 0x02, 0x00, 0x91, 0x03}, {protocol::kAck}}));
            }
        }
    }
};

TEST_F(CardArguments, Read) {
    run_rows([](const Args& a, Bytes& expected) {
        std::vector<uint8_t> data(90, 0xEE);
        int32_t len = a.length;
        const uint8_t result = Pelk_232_readcard(8, a.blocks, a.offset, a.key_mode,
                                                 kFactoryKey.data(), &len, data.data());
        expected = frame(0x24, header(a));
        if (result == 7) {
            EXPECT_EQ(len, a.length) << "length changed on refusal";
            EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xEE; }));
        }
        return result;
    });
}

TEST_F(CardArguments, Write) {
    run_rows([](const Args& a, Bytes& expected) {
        // Exactly as much data as the largest accepted length; a refused
        // row must not read it at all.
        std::vector<uint8_t> data(48);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        const uint8_t result = Pelk_232_writecard(8, a.blocks, a.offset, a.key_mode,
                                                  kFactoryKey.data(), a.length, data.data());
        if (a.accepted) {
            expected = frame(0x23, cat({header(a), Bytes(data.begin(), data.begin() + a.length)}));
        }
        return result;
    });
}

// Block numbers: the two address bytes carry 0..65535. Any other number
// would go out cut to 16 bits (65543 as block 7, a trailer), so it is
// refused with 7 and nothing is sent, by all three functions that take one.
class BlockNumbers : public SimLink {};

TEST_F(BlockNumbers, OutsideTwoBytesRefusedInsideSent) {
    struct Row {
        int32_t block;
        bool accepted;
        uint8_t hi, lo;
    };
    const Row rows[] = {
        {-1, false, 0, 0},     {0, true, 0x00, 0x00},     {65535, true, 0xFF, 0xFF},
        {65536, false, 0, 0},  {65543, false, 0, 0},      {INT_MIN, false, 0, 0},
        {INT_MAX, false, 0, 0}, {-65533, false, 0, 0},    {7, true, 0x00, 0x07},
    };
    using Call = uint8_t (*)(int32_t block, Bytes& expected);
    struct Function {
        const char* name;
        Call call;
    };
    const Function functions[] = {
        {"readcard",
         [](int32_t block, Bytes& expected) {
             std::vector<uint8_t> data(90, 0xEE);
             int32_t len = 16;
             const uint8_t r =
                 Pelk_232_readcard(block, 1, 0, 0, kFactoryKey.data(), &len, data.data());
             if (r == 7) {
                 EXPECT_EQ(len, 16);
                 EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xEE; }));
             }
             expected = frame(0x24, cat({{static_cast<uint8_t>(block >> 8),
                                          static_cast<uint8_t>(block), 1, 0, 0, 0},
                                         masked(kFactoryKey)}));
             return r;
         }},
        {"writecard",
         [](int32_t block, Bytes& expected) {
             const Bytes data(16, 0x3C);
             expected = frame(0x23, cat({{static_cast<uint8_t>(block >> 8),
                                          static_cast<uint8_t>(block), 1, 0, 0, 0},
                                         masked(kFactoryKey), data}));
             return Pelk_232_writecard(block, 1, 0, 0, kFactoryKey.data(), 16, data.data());
         }},
        {"changepwd",
         [](int32_t block, Bytes& expected) {
             expected = frame(0x22, cat({{static_cast<uint8_t>(block >> 8),
                                          static_cast<uint8_t>(block), 0},
                                         masked(kFactoryKey), masked(kNewKey)}));
             return Pelk_232_changepwd(block, 0, kFactoryKey.data(), kNewKey.data());
         }},
    };
    for (const Function& f : functions) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(f.name) + " block " + std::to_string(row.block));
            settle(sim().requests_handled());
            sim().clear_received();
            Bytes expected;
            const uint8_t result = f.call(row.block, expected);
            settle(sim().requests_handled());
            if (row.accepted) {
                EXPECT_NE(result, 7);
                const Bytes got = sim().received();
                ASSERT_GE(got.size(), expected.size());
                EXPECT_EQ(Bytes(got.begin(), got.begin() + expected.size()), expected);
                EXPECT_EQ(got[3], row.hi);
                EXPECT_EQ(got[4], row.lo);
            } else {
                EXPECT_EQ(result, 7);
                // Only the state request that follows reaches the reader.
                uint8_t state = 0;
                EXPECT_EQ(Pelk_232_getdvstate(&state), 0);
                settle(sim().requests_handled());
                EXPECT_EQ(sim().received(), cat({{0x02, 0x02, 0x00, 0x91, 0x03}, {protocol::kAck}}));
            }
        }
    }
}

// The link check still comes first.
class ClosedBlockNumbers : public SimLink {
protected:
    bool open_link() override { return false; }
};

TEST_F(ClosedBlockNumbers, ClosedLinkAnswersOneFirst) {
    int32_t len = 16;
    uint8_t data[90];
    EXPECT_EQ(Pelk_232_readcard(65543, 1, 0, 0, kFactoryKey.data(), &len, data), 1);
    EXPECT_EQ(Pelk_232_writecard(-1, 1, 0, 0, kFactoryKey.data(), 16, data), 1);
    EXPECT_EQ(Pelk_232_changepwd(INT_MIN, 0, kFactoryKey.data(), kNewKey.data()), 1);
}

}  // namespace
}  // namespace pkm::test
