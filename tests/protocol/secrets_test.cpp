// What a trace hides: every key byte of every key-carrying request, the
// trailer keys inside card data in both directions, and nothing else.
#include "protocol/secrets.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/frame.h"
#include "protocol/requests.h"

namespace {

using namespace pkm::protocol;
using Positions = std::vector<std::size_t>;

Positions positions(const FrameMask& mask) {
    Positions out;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask.test(i)) out.push_back(i);
    return out;
}

Positions range(std::size_t from, std::size_t to) {
    Positions out;
    for (std::size_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

Positions join(Positions a, const Positions& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const uint8_t kKey[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const uint8_t kData[48] = {};

struct Case {
    const char* name;
    std::size_t (*build)(uint8_t*);
    Positions hidden;
};

TEST(SecretBytes, RequestsHideExactlyTheirKeys) {
    const Case cases[] = {
        {"reset", [](uint8_t* f) { return request::reset(f); }, {}},
        {"light and beep", [](uint8_t* f) { return request::light_beep(1, 2, 1, f); }, {}},
        {"card type", [](uint8_t* f) { return request::card_type(0x26, f); }, {}},
        {"log on", [](uint8_t* f) { return request::logon(kKey, f); }, range(3, 9)},
        {"set password", [](uint8_t* f) { return request::set_password(kKey, f); }, range(3, 9)},
        {"change password", [](uint8_t* f) { return request::change_password(kKey, kKey, f); },
         range(3, 15)},
        {"change key", [](uint8_t* f) { return request::change_key(7, 0, kKey, kKey, f); },
         range(6, 18)},
        {"read data block", [](uint8_t* f) { return request::read_card(4, 1, 0, 0, kKey, 16, f); },
         range(9, 15)},
        {"write data block",
         [](uint8_t* f) { return request::write_card(4, 1, 0, 0, kKey, 16, kData, f); },
         range(9, 15)},
        // Block 7 is a trailer: key A (data 0..5) and key B (data 10..15);
        // the access bits (6..9) stay visible.
        {"write trailer",
         [](uint8_t* f) { return request::write_card(7, 1, 0, 0, kKey, 16, kData, f); },
         join(join(range(9, 15), range(15, 21)), range(25, 31))},
        // Blocks 5..7: only the third block's keys.
        {"write three blocks up to a trailer",
         [](uint8_t* f) { return request::write_card(5, 3, 0, 0, kKey, 48, kData, f); },
         join(join(range(9, 15), range(15 + 32, 21 + 32)), range(25 + 32, 31 + 32))},
        // Bytes 8..11 of trailer 3: access bits 8, 9, then key B 10, 11.
        {"write part of a trailer",
         [](uint8_t* f) { return request::write_card(3, 0, 8, 0, kKey, 4, kData, f); },
         join(range(9, 15), range(17, 19))},
    };
    for (const Case& c : cases) {
        uint8_t frame[kBufferSize];
        ASSERT_GT(c.build(frame), 0u) << c.name;
        EXPECT_EQ(positions(secret_bytes(frame)), c.hidden) << c.name;
    }
}

TEST(SecretBytes, ReadRepliesHideTrailerKeysOnly) {
    uint8_t frame[kBufferSize];
    request::read_card(7, 1, 0, 0, kKey, 16, frame);
    EXPECT_EQ(positions(secret_bytes(frame, 22)), join(range(4, 10), range(14, 20)));
    request::read_card(6, 0, 0, 0, kKey, 16, frame);
    EXPECT_TRUE(secret_bytes(frame, 22).none());
    // A status-only reply carries no data.
    request::read_card(7, 1, 0, 0, kKey, 16, frame);
    EXPECT_TRUE(secret_bytes(frame, 6).none());
    // Other replies carry no secrets.
    request::version(frame);
    EXPECT_TRUE(secret_bytes(frame, 9).none());
}

}  // namespace
