// Checksum, frame building and checking, address bytes and key masking.
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Frames.h"
#include "protocol/crc.h"

namespace pkm::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

uint8_t crc_of(const Bytes& bytes) { return crc8(bytes.data(), bytes.size()); }

TEST(Crc, KnownValues) {
    struct Case {
        Bytes data;
        uint8_t crc;
    };
    const Case cases[] = {
        {{}, 0x00},
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xA1},
        // A 1-Wire ROM code whose eighth byte is its checksum.
        {{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00}, 0xA2},
        // Code and length of the frames without payload.
        {{0x00, 0x00}, 0x00},
        {{0x01, 0x00}, 0xC4},
        {{0x02, 0x00}, 0x91},
        {{0x03, 0x03, 0x01, 0x02, 0x01}, 0xA2},
        {{0x04, 0x01, 0x01}, 0x04},
        {{0x04, 0x01, 0x00}, 0x5A},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crc_of(c.data), c.crc) << "over " << c.data.size() << " bytes";
    }
    // Zero bytes from a non-null pointer are still zero.
    const uint8_t one = 0x77;
    EXPECT_EQ(crc8(&one, 0), 0);
}

TEST(Crc, StepDependsOnlyOnXorOfItsArguments) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const auto x = static_cast<uint8_t>(a), y = static_cast<uint8_t>(b);
            ASSERT_EQ(crc8_step(x, y), crc8_step(y, x)) << a << "," << b;
            ASSERT_EQ(crc8_step(x, y), crc8_step(static_cast<uint8_t>(x ^ y), 0)) << a << "," << b;
        }
    }
}

TEST(Crc, AppendingTheChecksumGivesZero) {
    // A property of this CRC (no final xor): data followed by its checksum
    // checks to zero. Catches a wrong polynomial or bit order over many inputs.
    Bytes data;
    for (int i = 0; i < 64; ++i) {
        data.push_back(static_cast<uint8_t>(i * 37 + 11));
        Bytes with_crc = data;
        with_crc.push_back(crc_of(data));
        ASSERT_EQ(crc_of(with_crc), 0) << "length " << data.size();
    }
}

TEST(BuildFrame, FramesWithoutPayload) {
    struct Case {
        uint8_t code;
        Bytes frame;
    };
    const Case cases[] = {
        {kCmdReset, {0x02, 0x00, 0x00, 0x00, 0x03}},
        {kCmdVersion, {0x02, 0x01, 0x00, 0xC4, 0x03}},
        {kCmdState, {0x02, 0x02, 0x00, 0x91, 0x03}},
    };
    for (const Case& c : cases) {
        uint8_t out[kBufferSize];
        const std::size_t len = build_frame(c.code, nullptr, 0, out);
        EXPECT_EQ(Bytes(out, out + len), c.frame) << "code " << int(c.code);
    }
}

TEST(BuildFrame, PayloadFrames) {
    struct Case {
        uint8_t code;
        Bytes payload;
        Bytes frame;
    };
    const Case cases[] = {
        {kCmdLightBeep, {0x01, 0x02, 0x01}, {0x02, 0x03, 0x03, 0x01, 0x02, 0x01, 0xA2, 0x03}},
        {kCmdSleep, {0x01}, {0x02, 0x04, 0x01, 0x01, 0x04, 0x03}},
        {kCmdSleep, {0x00}, {0x02, 0x04, 0x01, 0x00, 0x5A, 0x03}},
    };
    for (const Case& c : cases) {
        uint8_t out[kBufferSize];
        const std::size_t len = build_frame(c.code, c.payload.data(), c.payload.size(), out);
        EXPECT_EQ(Bytes(out, out + len), c.frame) << "code " << int(c.code);
    }
}

TEST(BuildFrame, LayoutAndLimits) {
    // Every payload size up to the buffer's room: N + 5 bytes, the length
    // byte N, the payload in place, the checksum over code, N and payload.
    for (std::size_t n = 0; n <= kBufferSize - kFrameOverhead; ++n) {
        Bytes payload(n);
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(0xF0 ^ i);
        uint8_t out[kBufferSize + 8];
        std::memset(out, 0xEE, sizeof out);
        const std::size_t len = build_frame(kCmdWriteCard, payload.data(), n, out);
        ASSERT_EQ(len, n + 5);
        EXPECT_EQ(out[0], kStart);
        EXPECT_EQ(out[1], kCmdWriteCard);
        EXPECT_EQ(out[2], n);
        EXPECT_EQ(Bytes(out + 3, out + 3 + n), payload);
        EXPECT_EQ(out[3 + n], crc8(out + 1, n + 2));
        EXPECT_EQ(out[4 + n], kEnd);
        EXPECT_EQ(out[5 + n], 0xEE) << "wrote past the frame for n=" << n;
        EXPECT_TRUE(frame_well_formed(out, len));
    }
    // The longest request of the command set: three blocks written.
    EXPECT_EQ(12 + 48 + kFrameOverhead, kMaxRequest);

    // A payload that would not leave room for the frame around it.
    Bytes too_big(kBufferSize - kFrameOverhead + 1, 0x11);
    uint8_t out[kBufferSize + 8];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(build_frame(kCmdWriteCard, too_big.data(), too_big.size(), out), 0u);
}

// A 6-byte reply 02 x y s k 03 passes exactly when k is the checksum of
// x, y, s.
TEST(FrameWellFormed, SixByteReplyPassesOnlyWithItsChecksum) {
    const Bytes triples[] = {{0x00, 0x00, 0x00},
                             {0x05, 0x01, 0x00},
                             {0x24, 0x01, 0x11},
                             {0xFF, 0xFF, 0xFF},
                             {0x02, 0x03, 0x55}};
    for (const Bytes& t : triples) {
        const uint8_t right = crc_of(t);
        for (int k = 0; k < 256; ++k) {
            const uint8_t chunk[6] = {0x02, t[0], t[1], t[2], static_cast<uint8_t>(k), 0x03};
            ASSERT_EQ(frame_well_formed(chunk, 6), k == right)
                << "k=" << k << " for " << int(t[0]) << " " << int(t[1]) << " " << int(t[2]);
        }
    }
}

TEST(FrameWellFormed, StartAndEndBytes) {
    const Bytes body = {0x01, 0x04, 0x00, 0x01, 0x02, 0x03};  // version reply
    Bytes good = {0x02};
    good.insert(good.end(), body.begin(), body.end());
    good.push_back(crc_of(body));
    good.push_back(0x03);
    ASSERT_TRUE(frame_well_formed(good.data(), good.size()));

    for (int b = 0; b < 256; ++b) {
        Bytes start = good, end = good;
        start[0] = static_cast<uint8_t>(b);
        end.back() = static_cast<uint8_t>(b);
        EXPECT_EQ(frame_well_formed(start.data(), start.size()), b == 0x02) << "start " << b;
        EXPECT_EQ(frame_well_formed(end.data(), end.size()), b == 0x03) << "end " << b;
    }
}

TEST(FrameWellFormed, JudgedByTheChunkLengthNotTheLengthByte) {
    // Length byte says 0, the chunk carries three data bytes: still fine.
    const Bytes body = {0x01, 0x00, 0x00, 0x07, 0x08, 0x09};
    Bytes chunk = {0x02};
    chunk.insert(chunk.end(), body.begin(), body.end());
    chunk.push_back(crc_of(body));
    chunk.push_back(0x03);
    EXPECT_TRUE(frame_well_formed(chunk.data(), chunk.size()));

    // The same bytes judged as a shorter chunk: end byte and checksum are
    // looked for at the shorter chunk's last offsets.
    EXPECT_FALSE(frame_well_formed(chunk.data(), chunk.size() - 1));
}

TEST(FrameWellFormed, ShortChunksNeverPass) {
    // Contents that a check reading before the chunk or with a wrapped count
    // could take for a frame.
    const uint8_t chunk[] = {0x02, 0x03, 0x00, 0x03};
    for (std::size_t len = 0; len < 4; ++len) {
        EXPECT_FALSE(frame_well_formed(chunk, len)) << "length " << len;
    }
    // Four bytes: start, one byte, its checksum, end.
    const uint8_t four[] = {0x02, 0x01, crc8_step(0x01, 0), 0x03};
    EXPECT_TRUE(frame_well_formed(four, 4));
}

// Whether gathered bytes are a whole answer already: a lone acknowledgement,
// or a frame that checks out at the length its own length byte gives.
struct WholeCase {
    const char* name;
    Bytes bytes;
    bool whole;
};

using test::frame_of;

TEST(AnswerWhole, AckOrFrameAtItsOwnLength) {
    const Bytes version = frame_of({0x01, 0x04, 0x00, 0x01, 0x02, 0x03});
    Bytes version_extra = version;
    version_extra.push_back(0x03);
    Bytes bad_crc = version;
    bad_crc[version.size() - 2] ^= 1;
    Bytes bad_end = version;
    bad_end.back() = 0x00;
    const WholeCase cases[] = {
        {"ack", {0x55}, true},
        {"other single byte", {0xAA}, false},
        {"nothing", {}, false},
        {"two acks", {0x55, 0x55}, false},
        {"ack then start", {0x55, 0x02}, false},
        {"status-only reply", frame_of({0x05, 0x01, 0x00}), true},
        {"version reply", version, true},
        {"version reply, last byte missing", Bytes(version.begin(), version.end() - 1), false},
        {"version reply, one byte more", version_extra, false},
        {"wrong checksum", bad_crc, false},
        {"wrong end byte", bad_end, false},
        // Well formed by the chunk's length, but its length byte says 0:
        // the exchange accepts it, yet it is no frame by its own length.
        {"length byte lies", frame_of({0x01, 0x00, 0x00, 0x07, 0x08, 0x09}), false},
        {"empty payload", frame_of({0x01, 0x00}), true},
    };
    for (const WholeCase& c : cases) {
        EXPECT_EQ(answer_whole(c.bytes.data(), c.bytes.size()), c.whole) << c.name;
        if (c.bytes.size() != 1) {
            EXPECT_EQ(frame_whole(c.bytes.data(), c.bytes.size()), c.whole) << c.name;
        }
    }
    // A lone acknowledgement is no frame.
    const uint8_t ack = 0x55;
    EXPECT_FALSE(frame_whole(&ack, 1));
}

TEST(AddressBytes, QuotientAndRemainderBy256) {
    struct Case {
        int32_t address;
        uint8_t hi, lo;
    };
    const Case cases[] = {
        {0, 0x00, 0x00},
        {255, 0x00, 0xFF},
        {256, 0x01, 0x00},
        {300, 0x01, 0x2C},
        {65535, 0xFF, 0xFF},
        {65536, 0x00, 0x00},  // quotient 256 taken as a byte
        {70000, 0x11, 0x70},
        {2147483647, 0xFF, 0xFF},
        // Negative: truncated toward zero, so the remainder is negative.
        {-1, 0x00, 0xFF},
        {-256, 0xFF, 0x00},
        {-300, 0xFF, 0xD4},
        {INT32_MIN, 0x00, 0x00},
    };
    for (const Case& c : cases) {
        uint8_t out[2] = {0xEE, 0xEE};
        address_bytes(c.address, out);
        EXPECT_EQ(out[0], c.hi) << "address " << c.address;
        EXPECT_EQ(out[1], c.lo) << "address " << c.address;
    }
}

TEST(MaskKey, EveryByteXoredWithTheMask) {
    ASSERT_NE(kKeyMask, 0) << "a zero mask would send keys in clear";
    const uint8_t keys[][6] = {{0, 0, 0, 0, 0, 0},
                               {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                               {0x00, 0x5A, 0xA5, 0x12, 0x34, 0x56}};
    for (const auto& key : keys) {
        uint8_t copy[6];
        std::memcpy(copy, key, 6);
        uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        mask_key(key, out);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], key[i] ^ kKeyMask) << "byte " << i;
        EXPECT_EQ(out[6], 0xEE);
        EXPECT_EQ(std::memcmp(copy, key, 6), 0) << "the key itself changed";
        // Masking twice gives the key back: what the reader does.
        uint8_t back[6];
        mask_key(out, back);
        EXPECT_EQ(std::memcmp(back, key, 6), 0);
    }
}

}  // namespace
}  // namespace pkm::protocol
