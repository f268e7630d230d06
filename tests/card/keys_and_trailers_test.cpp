// Key files, the keys of a raw dump's trailers, and the trailer check, on
// their own, where a table of cases is cheap; end-to-end behaviour is in
// tests/tools/cli_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card/card_image.h"
#include "card/key_file.h"
#include "card/model/card.h"
#include "card/model/hex.h"
#include "card/write_safety.h"

namespace pkm::card {
namespace {

// The factory trailer: FF 07 80 is data blocks 000, trailer 001.
const uint8_t kTransport[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(CheckTrailer, Verdicts) {
    uint8_t frozen[16];
    std::memcpy(frozen, kTransport, 16);
    encode_access_bits(AccessBits{{0, 0, 0, 7}}, frozen);
    uint8_t invalid[16];
    std::memcpy(invalid, kTransport, 16);
    invalid[8] ^= 0x01;
    uint8_t zero_key_a[16];
    std::memcpy(zero_key_a, kTransport, 16);
    std::memset(zero_key_a, 0, 6);
    uint8_t key_b_config[16];  // keys and bits writable with key B
    std::memcpy(key_b_config, kTransport, 16);
    encode_access_bits(AccessBits{{0, 0, 0, 3}}, key_b_config);

    EXPECT_EQ(check_trailer(kTransport), TrailerVerdict::kOk);
    EXPECT_EQ(check_trailer(key_b_config), TrailerVerdict::kOk);
    EXPECT_EQ(check_trailer(frozen), TrailerVerdict::kFrozen);
    EXPECT_EQ(check_trailer(invalid), TrailerVerdict::kInvalidAccessBits);
    EXPECT_EQ(check_trailer(zero_key_a), TrailerVerdict::kHiddenKeyA);
    // Key B of zeros: data where readable (transport), a hidden key elsewhere.
    uint8_t zero_key_b[16];
    std::memcpy(zero_key_b, key_b_config, 16);
    std::memset(zero_key_b + 10, 0, 6);
    EXPECT_EQ(check_trailer(zero_key_b), TrailerVerdict::kHiddenKeyB);
    EXPECT_EQ(check_trailer(zero_key_b, true), TrailerVerdict::kOk);
    std::memcpy(zero_key_b, kTransport, 16);
    std::memset(zero_key_b + 10, 0, 6);
    EXPECT_EQ(check_trailer(zero_key_b), TrailerVerdict::kOk);
}

TEST(CardImage, AnAllZeroTrailerMarksASectorNotRead) {
    Bytes raw(kSize, 0);
    for (int s = 0; s < kSectors; ++s)
        if (s != 4 && s != 9) std::memcpy(raw.data() + trailer_of(s) * kBlockSize, kTransport, 16);
    const card::CardImage image = card::image_from_raw(raw.data());
    std::vector<int> unread;
    for (int s = 0; s < kSectors; ++s)
        if (!image.read.test(static_cast<std::size_t>(trailer_of(s)))) unread.push_back(s);
    EXPECT_EQ(unread, (std::vector<int>{4, 9}));
    EXPECT_FALSE(image.read.test(16));
    EXPECT_FALSE(image.read.test(19));
    EXPECT_TRUE(image.read.test(20));
    EXPECT_EQ(image.read.count(), 56u);
    EXPECT_EQ(Bytes(image.data.begin(), image.data.end()), raw);
}

TEST(KeyFile, TextLinesWithCommentsInOrderWithoutDuplicates) {
    const std::string text =
        "# keys\nA0A1A2A3A4A5\n\n  ff ff ff ff ff ff  # transport\nA0:A1:A2:A3:A4:A5\n";
    std::vector<Key> keys;
    std::string why;
    ASSERT_TRUE(keys_from_file_contents(Bytes(text.begin(), text.end()), &keys, &why)) << why;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], (Key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_EQ(keys[1], (Key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(KeyFile, MalformedLineIsNamedByNumberOnly) {
    const std::string text = "A0A1A2A3A4A5\nDEADBEEFCAF\n";
    std::vector<Key> keys;
    std::string why;
    EXPECT_FALSE(keys_from_file_contents(Bytes(text.begin(), text.end()), &keys, &why));
    EXPECT_NE(why.find("line 2"), std::string::npos) << why;
    EXPECT_EQ(why.find("DEADBEEF"), std::string::npos) << why;
    const std::string empty = "# nothing\n";
    EXPECT_FALSE(keys_from_file_contents(Bytes(empty.begin(), empty.end()), &keys, &why));
}

TEST(KeyFile, DumpGivesTrailerKeysAndSkipsHiddenKeyA) {
    Bytes dump(kSize, 0);
    for (int s = 0; s < kSectors; ++s)
        std::memcpy(dump.data() + trailer_of(s) * kBlockSize, kTransport, 16);
    uint8_t* t5 = dump.data() + trailer_of(5) * kBlockSize;
    std::memcpy(t5, "\x11\x22\x33\x44\x55\x66", 6);
    std::memcpy(t5 + 10, "\x77\x88\x99\xAA\xBB\xCC", 6);
    uint8_t* t9 = dump.data() + trailer_of(9) * kBlockSize;
    std::memset(t9, 0, 6);  // a dump made with key B: key A unknown
    std::vector<Key> keys;
    std::string why;
    ASSERT_TRUE(keys_from_file_contents(dump, &keys, &why)) << why;
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], (Key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(keys[1], (Key{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(keys[2], (Key{0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}));
}

TEST(SingleKeyFile, ExactlyOneKeyLineOrAnError) {
    const Key want{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    Bytes dump(kSize, 0);  // a fresh card's dump: every trailer key is FF..
    for (int s = 0; s < kSectors; ++s)
        std::memcpy(dump.data() + trailer_of(s) * kBlockSize, kTransport, 16);
    const auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    const struct {
        const char* name;
        Bytes contents;
        SingleKeyError result;
    } cases[] = {
        {"one key with comments", text("# new key\nA0 A1 A2 A3 A4 A5  # sector 1\n"),
         SingleKeyError::kNone},
        {"two keys", text("A0A1A2A3A4A5\nFFFFFFFFFFFF\n"), SingleKeyError::kNotOne},
        {"the same key twice", text("A0A1A2A3A4A5\nA0A1A2A3A4A5\n"), SingleKeyError::kNotOne},
        // Its trailers give a single key after duplicates are dropped: still no.
        {"card dump", dump, SingleKeyError::kNotOne},
        {"no key", text("# nothing\n"), SingleKeyError::kMalformed},
        {"malformed line", text("A0A1A2A3A4\n"), SingleKeyError::kMalformed},
        {"binary", Bytes(16, 0), SingleKeyError::kMalformed},
    };
    for (const auto& c : cases) {
        Key k{};
        std::string why;
        EXPECT_EQ(single_key_from_file_contents(c.contents, &k, &why), c.result) << c.name;
        if (c.result == SingleKeyError::kNone)
            EXPECT_EQ(k, want) << c.name;
        else
            EXPECT_FALSE(why.empty()) << c.name;
    }
}

TEST(KeyList, WholeKeysSeparatedByCommasOrWhitespace) {
    const Key a{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, f{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::pair<const char*, std::vector<Key>> good[] = {
        {"FFFFFFFFFFFF", {f}},
        {"a0a1a2a3a4a5,FFFFFFFFFFFF", {a, f}},
        {" A0A1A2A3A4A5 \t\nFFFFFFFFFFFF , A0A1A2A3A4A5 ", {a, f}},
    };
    for (const auto& [text, want] : good) {
        std::vector<Key> keys;
        std::string why;
        EXPECT_TRUE(parse_key_list(text, &keys, &why)) << text << ": " << why;
        EXPECT_EQ(keys, want) << text;
    }
    // Items are never regrouped: 5 + 7 bytes are not two keys of 6.
    const std::pair<const char*, const char*> bad[] = {
        {"FFFFFFFFFF FFFFFFFFFFFFFF", "item 1"},      {"FF FF FF FF FF FF", "item 1"},
        {"FFFFFFFFFFFF;A0A1A2A3A4A5", "item 1"},      {"FFFFFFFFFFFF,S3CR3TK3YXYZ", "item 2"},
        {"A0A1A2A3A4A5,FF:FF:FF:FF:FF:FF", "item 2"}, {" , ", "no key"},
    };
    for (const auto& [text, where] : bad) {
        std::vector<Key> keys;
        std::string why;
        EXPECT_FALSE(parse_key_list(text, &keys, &why)) << text;
        EXPECT_NE(why.find(where), std::string::npos) << text << ": " << why;
        EXPECT_EQ(why.find("S3CR3T"), std::string::npos) << why;
        EXPECT_EQ(why.find("FFFF"), std::string::npos) << why;
    }
}

TEST(KeyFile, DictionariesAsPublishedWithLineNumbers) {
    // Thousands of keys, UTF-8 and other bytes in comments, inline
    // comments, blank lines, CRLF, trailing spaces, a byte order mark.
    std::string text = "\xEF\xBB\xBF# Schl\xC3\xBCssel \xE2\x80\x94 public dictionary\r\n";
    text += "# \xFF\xFE latin-1 junk\r\n\r\n";
    for (int i = 0; i < 3000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%012X%s\r\n", i * 7919,
                      i % 3 == 0 ? "   # k\xC3\xA9y" : i % 3 == 1 ? "  \t" : "");
        text += line;
    }
    text += "a0a1a2a3a4a5\n\n";
    std::vector<KeyLine> lines;
    std::string why;
    ASSERT_TRUE(key_lines_from_file_contents(Bytes(text.begin(), text.end()), &lines, &why)) << why;
    ASSERT_EQ(lines.size(), 3001u);
    EXPECT_EQ(lines[0].line, 4);
    EXPECT_EQ(lines[0].key, Key{});
    EXPECT_EQ(lines[1].line, 5);
    EXPECT_EQ(lines[1].key, (Key{0, 0, 0, 0, 0x1E, 0xEF}));
    EXPECT_EQ(lines.back().line, 3004);
    EXPECT_EQ(lines.back().key, (Key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));

    const std::string bad = "# ok\r\nFFFFFFFFFFFF\r\n\r\nFFFFFFFFFFF\r\n";
    EXPECT_FALSE(key_lines_from_file_contents(Bytes(bad.begin(), bad.end()), &lines, &why));
    EXPECT_NE(why.find("line 4"), std::string::npos) << why;
}

}  // namespace
}  // namespace pkm::card
