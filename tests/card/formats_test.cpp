// Dump and key file formats: hand-written files read as the card they
// describe, every format pair that can hold the same facts round-tripping
// byte for byte, and malformed input refused with the place named.
#include "card/formats/formats.h"
#include "card/model/card_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace pkm::card::formats {
namespace {

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(PKM_FORMAT_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_hex(CardImage* card, int block, const char* hex) {
    Bytes b;
    std::string why;
    ASSERT_TRUE(parse_hex(hex, &b, &why)) << why;
    ASSERT_EQ(b.size(), 16u);
    std::memcpy(card->block(block), b.data(), 16);
    card->read.set(static_cast<std::size_t>(block));
}

Key key(const char* hex) {
    Key k;
    std::string why;
    EXPECT_TRUE(parse_key(hex, &k, &why)) << why;
    return k;
}

// The card every fixture file describes: UID DE AD BE EF, data in blocks 1
// and 4, sector 1 with keys A0.. and B0.., every other trailer the
// transport configuration.
CardImage full_card() {
    CardImage c;
    for (int s = 0; s < kSectors; ++s) {
        put_hex(&c, trailer_of(s), "FFFFFFFFFFFFFF078069FFFFFFFFFFFF");
        for (int b = first_block(s); b < trailer_of(s); ++b) c.read.set(static_cast<std::size_t>(b));
        c.keys[static_cast<std::size_t>(s)] = {key("FFFFFFFFFFFF"), key("FFFFFFFFFFFF")};
    }
    put_hex(&c, 0, "DEADBEEF220804006263646566676869");
    put_hex(&c, 1, "00112233445566778899AABBCCDDEEFF");
    put_hex(&c, 4, "48656C6C6F2C20636172642100000000");
    put_hex(&c, 7, "A0A1A2A3A4A57F078869B0B1B2B3B4B5");
    c.keys[1] = {key("A0A1A2A3A4A5"), key("B0B1B2B3B4B5")};
    settle(&c);
    return c;
}

// Sectors 5 and 9 not read, as a raw dump can say.
CardImage card_without_sectors_5_and_9() {
    CardImage c = full_card();
    for (int s : {5, 9}) {
        for (int b = first_block(s); b <= trailer_of(s); ++b) c.read.reset(static_cast<std::size_t>(b));
        c.keys[static_cast<std::size_t>(s)] = {};
    }
    settle(&c);
    return c;
}

// Sectors 0 and 1 read, key B of sector 1 not known.
CardImage partial_card() {
    CardImage c = full_card();
    for (int b = 8; b < kBlocks; ++b) c.read.reset(static_cast<std::size_t>(b));
    for (int s = 2; s < kSectors; ++s) c.keys[static_cast<std::size_t>(s)] = {};
    c.keys[1].b.reset();
    settle(&c);
    return c;
}

// A 7-byte UID, which block 0 of this card does not carry.
CardImage partial_card_with_identity() {
    CardImage c = partial_card();
    c.uid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    c.atqa = 0x0044;
    c.sak = 0x88;  // an Infineon 1K card: the SAK says the size
    return c;
}

CardImage keys_only() {
    CardImage c;
    for (int s = 0; s < kSectors; ++s) {
        const auto n = static_cast<uint8_t>(s);
        c.keys[static_cast<std::size_t>(s)] = {Key{0xA0, 0, 0, 0, 0, n}, Key{0xB0, 0, 0, 0, 0, n}};
    }
    return c;
}

Bytes raw_of(const CardImage& c) { return Bytes(c.data.begin(), c.data.end()); }

std::string describe(const CardImage& c) {
    std::string s = std::string(c.geometry().name) + " read " + c.read.to_string() + "\n";
    for (int b = 0; b < c.blocks(); ++b) s += hex(c.block(b), kBlockSize, "") + "\n";
    for (const SectorKeys& k : c.keys)
        s += (k.a ? hex(k.a->data(), 6, "") : "-") + "/" + (k.b ? hex(k.b->data(), 6, "") : "-") + " ";
    return s + "\nuid " + hex(c.uid, "") + " atqa " + (c.atqa ? std::to_string(*c.atqa) : "-") +
           " sak " + (c.sak ? std::to_string(*c.sak) : "-");
}

CardImage read_ok(Format f, const Bytes& in) {
    CardImage c;
    std::string why;
    EXPECT_TRUE(decode_card(f, in, &c, &why)) << format_info(f).name << ": " << why;
    return c;
}

Bytes write_ok(Format f, const CardImage& c) {
    Bytes out;
    std::string why;
    EXPECT_TRUE(encode_card(f, c, &out, &why)) << format_info(f).name << ": " << why;
    return out;
}

TEST(Formats, HandWrittenFilesReadAsTheCardTheyDescribe) {
    Bytes key_dump;
    for (int half = 0; half < 2; ++half)
        for (int s = 0; s < kSectors; ++s) {
            const uint8_t k[6] = {static_cast<uint8_t>(half ? 0xB0 : 0xA0), 0, 0, 0, 0,
                                  static_cast<uint8_t>(s)};
            key_dump.insert(key_dump.end(), k, k + 6);
        }
    const struct {
        Format format;
        Bytes contents;
        CardImage want;
    } cases[] = {
        {Format::kRaw, raw_of(full_card()), full_card()},
        {Format::kRaw, raw_of(card_without_sectors_5_and_9()), card_without_sectors_5_and_9()},
        {Format::kEml, fixture("card.eml"), full_card()},
        {Format::kMct, fixture("card.mct"), partial_card()},
        {Format::kNfc, fixture("card.nfc"), partial_card()},
        {Format::kJson, fixture("card.json"), partial_card()},
        {Format::kKeys, key_dump, keys_only()},
    };
    for (const auto& c : cases) {
        const CardImage got = read_ok(c.format, c.contents);
        EXPECT_EQ(describe(got), describe(c.want)) << format_info(c.format).name;
    }
}

// Which facts a format holds; B holds all of A's when its set covers A's.
unsigned facts(Format f) {
    const FormatInfo& i = format_info(f);
    if (!i.blocks) return i.keys_apart ? 8u : 0u;
    return 1u | 2u /* unread sectors */ | (i.unread == Marks::kBytes ? 16u : 0u) |
           (i.identity ? 4u : 0u) | (i.keys_apart ? 8u : 0u);
}

// The richest card a format can hold.
CardImage sample_for(Format f) {
    const FormatInfo& i = format_info(f);
    if (!i.blocks) return keys_only();
    if (i.identity) return partial_card_with_identity();
    if (i.unread == Marks::kBytes) return partial_card();
    return card_without_sectors_5_and_9();
}

TEST(Formats, EveryPairThatHoldsTheSameFactsRoundTrips) {
    int pairs = 0;
    for (const FormatInfo& a : formats()) {
        const Bytes first = write_ok(a.format, sample_for(a.format));
        const CardImage image = read_ok(a.format, first);
        EXPECT_EQ(describe(image), describe(sample_for(a.format))) << a.name;
        for (const FormatInfo& b : formats()) {
            if ((facts(b.format) & facts(a.format)) != facts(a.format) || a.blocks != b.blocks)
                continue;
            ++pairs;
            const std::string pair = std::string(a.name) + " -> " + b.name + " -> " + a.name;
            EXPECT_TRUE(not_kept(b.format, image).empty()) << pair;
            const CardImage via = read_ok(b.format, write_ok(b.format, image));
            EXPECT_EQ(describe(via), describe(image)) << pair;
            EXPECT_EQ(write_ok(a.format, via), first) << pair;
        }
    }
    EXPECT_EQ(pairs, 2 * 5 + 3 + 2 + 2 + 1);
}

// A trailer of access bytes 00 00 00 00 is how proxmark3 writes a sector
// it could not read, with the keys it knows in their places: a raw or .eml
// file reads it as a sector not read whose non-zero keys are known (an
// all-zero trailer is the case where none is), and writes a sector not
// read so, so that its keys come back.
TEST(Formats, ASectorNotReadKeepsItsKnownKeysBesideZeroAccessBytes) {
    CardImage c = full_card();
    put_hex(&c, 3, "FF000000000000000000000000000000");
    const CardImage from_raw = read_ok(Format::kRaw, raw_of(c));
    CardImage want = full_card();
    for (int b = 0; b <= 3; ++b) want.read.reset(static_cast<std::size_t>(b));
    want.keys[0] = {key("FF0000000000"), std::nullopt};
    want.uid.clear();  // block 0 was not read either
    settle(&want);
    EXPECT_EQ(describe(from_raw), describe(want));

    CardImage unread = card_without_sectors_5_and_9();
    unread.keys[5] = {key("A5A5A5A5A5A5"), key("B5B5B5B5B5B5")};
    unread.keys[9] = {std::nullopt, key("B9B9B9B9B9B9")};
    const Bytes raw = write_ok(Format::kRaw, unread);
    EXPECT_EQ(hex(raw.data() + trailer_of(5) * kBlockSize, kBlockSize, ""),
              "A5A5A5A5A5A500000000B5B5B5B5B5B5");
    EXPECT_EQ(hex(raw.data() + trailer_of(9) * kBlockSize, kBlockSize, ""),
              "00000000000000000000B9B9B9B9B9B9");
    for (const FormatInfo& f : formats()) {
        if (!f.blocks) continue;
        const CardImage back = read_ok(f.format, write_ok(f.format, unread));
        EXPECT_EQ(describe(back), describe(unread)) << f.name;
        // And through JSON and back, as users convert them.
        const CardImage twice =
            read_ok(f.format, write_ok(f.format, read_ok(Format::kJson, write_ok(Format::kJson, back))));
        EXPECT_EQ(describe(twice), describe(unread)) << f.name;
    }
}

TEST(Formats, WhatAFormatCannotKeepIsSaid) {
    CardImage block_5_not_read = full_card(), trailer_7_not_read = full_card();
    block_5_not_read.read.reset(5);
    trailer_7_not_read.read.reset(7);
    // Each a round trip that could lose a fact unsaid: a read
    // trailer of zero access bytes (JSON reads it as not read), a key
    // known to be zeros (raw reads it as not known), a Mini without its SAK
    // (JSON reads it as a 1K card).
    CardImage zero_access = full_card();
    put_hex(&zero_access, 3, "FF000000000000000000000000000000");
    zero_access.keys[0] = {key("FF0000000000"), std::nullopt};
    settle(&zero_access);
    CardImage zero_key = full_card();
    zero_key.keys[1].a = Key{};
    settle(&zero_key);
    CardImage mini(CardSize::kMini);
    mini.read.set(1);
    const struct {
        Format format;
        CardImage card;
        const char* says;
    } cases[] = {
        {Format::kRaw, block_5_not_read, "blocks not read (sector 1) are written as zeros"},
        {Format::kEml, trailer_7_not_read, "the blocks of sector 1, whose trailers were not read"},
        {Format::kEml, partial_card(), "keys not known (sector 1) are written as zeros"},
        {Format::kMct, partial_card_with_identity(), "the UID is left out"},
        {Format::kMct, partial_card_with_identity(),
         "the SAK 88 and ATQA 0044 the card answers are left out"},
        {Format::kKeys, full_card(), "the card data is left out"},
        {Format::kKeys, partial_card(), "keys not known (sectors 1, 2"},
        {Format::kJson, zero_access, "the trailers of sector 0, whose access bytes are 00 00 00 00"},
        {Format::kRaw, zero_key, "keys of zeros (sector 1) read back as not known"},
        {Format::kJson, mini, "the card's size (Mini) is not kept"},
        {Format::kMct, mini, "blocks fit a 1K card"},
    };
    for (const auto& c : cases) {
        std::string all;
        for (const std::string& s : not_kept(c.format, c.card)) all += s + "\n";
        EXPECT_NE(all.find(c.says), std::string::npos) << format_info(c.format).name << ": " << all;
    }
    EXPECT_TRUE(not_kept(Format::kRaw, full_card()).empty());
    // The keys of a sector not read are kept in its trailer, beside zero
    // access bytes.
    for (Format f : {Format::kRaw, Format::kEml})
        EXPECT_TRUE(not_kept(f, card_without_sectors_5_and_9()).empty()) << format_info(f).name;
    CardImage keys_of_unread = card_without_sectors_5_and_9();
    keys_of_unread.keys[5] = {key("A5A5A5A5A5A5"), key("B5B5B5B5B5B5")};
    for (Format f : {Format::kRaw, Format::kEml})
        EXPECT_TRUE(not_kept(f, keys_of_unread).empty()) << format_info(f).name;
}

TEST(Formats, NothingReadIsNothingToWrite) {
    Bytes out;
    std::string why;
    EXPECT_FALSE(encode_card(Format::kRaw, keys_only(), &out, &why));
    EXPECT_NE(why.find("no block"), std::string::npos) << why;
    CardImage no_block0 = partial_card();
    no_block0.read.reset(0);
    settle(&no_block0);
    no_block0.uid.clear();
    no_block0.atqa.reset();
    no_block0.sak.reset();
    EXPECT_FALSE(encode_card(Format::kNfc, no_block0, &out, &why));
    EXPECT_NE(why.find("UID"), std::string::npos) << why;
}

TEST(Formats, ChosenByExtensionNameOrContents) {
    const struct {
        const char* path;
        const char* contents;
        std::optional<Format> want;
    } cases[] = {
        {"card.bin", "", Format::kRaw},
        {"dir.json/CARD.MFD", "", Format::kRaw},
        {"card.dump", "", Format::kRaw},
        {"hf-mf-DEADBEEF-key.bin", "", Format::kKeys},
        {"card.eml", "", Format::kEml},
        {"card.json", "", Format::kJson},
        {"card.mct", "", Format::kMct},
        {"card.nfc", "", Format::kNfc},
        {"card.txt", "\n+Sector: 0\n", Format::kMct},
        {"card.txt", "# saved\nFiletype: Flipper NFC device\n", Format::kNfc},
        {"card", " {\"blocks\": {}}", Format::kJson},
        {"card.txt", "DEADBEEF220804006263646566676869\r\n", Format::kEml},
        {"keys.txt", "FFFFFFFFFFFF\n", std::nullopt},
        {"keys.txt", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n", std::nullopt},
        {".bin", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_format(c.path, bytes_of(c.contents)), c.want) << c.path;
    EXPECT_EQ(detect_format("card.img", Bytes(1024, 0)), Format::kRaw);
    EXPECT_EQ(output_format("card"), Format::kRaw);
    EXPECT_EQ(output_format("card.nfc"), Format::kNfc);

    const std::pair<const char*, std::optional<Format>> names[] = {
        {"raw", Format::kRaw},    {"MFD", Format::kRaw},      {"flipper", Format::kNfc},
        {"mfc", Format::kJson},   {"key-bin", Format::kKeys}, {"eml", Format::kEml},
        {"mct", Format::kMct},    {"csv", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& [name, want] : names) EXPECT_EQ(format_by_name(name), want) << name;
    EXPECT_EQ(format_names(), "raw|eml|json|mct|nfc|keys");
}

// A JSON dump without block 0 that gives only part of the identity keeps
// that part on the way to JSON, and a format that cannot hold it says what
// it drops (rather than the whole "Card" object going, silently).
TEST(Formats, PartOfTheIdentityIsKeptOrSaidToBeDropped) {
    const struct {
        const char* card;
        const char* says;
    } cases[] = {
        {R"("UID": "04112233")", "the UID is left out: only block 0 carries it"},
        {R"("ATQA": "4400", "SAK": "88")",
         "the SAK 88 and ATQA 0044 the card answers are left out"},
        {R"("UID": "04112233445566", "SAK": "28")", "the SAK 28 the card answers is left out"},
    };
    for (const auto& c : cases) {
        const std::string json = std::string("{\"Card\": {") + c.card +
                                 "}, \"blocks\": {\"4\": \"" + std::string(32, 'A') + "\"}}";
        const CardImage image = read_ok(Format::kJson, bytes_of(json));
        EXPECT_TRUE(not_kept(Format::kJson, image).empty()) << c.card;
        const CardImage back = read_ok(Format::kJson, write_ok(Format::kJson, image));
        EXPECT_EQ(describe(back), describe(image)) << c.card;
        for (Format f : {Format::kMct, Format::kEml, Format::kRaw}) {
            std::string all;
            for (const std::string& s : not_kept(f, image)) all += s + "\n";
            EXPECT_NE(all.find(c.says), std::string::npos) << format_info(f).name << ": " << all;
        }
    }
}

// A JSON file is held as the members the reader uses: nesting is refused
// past a depth no dump has (without the limit, a run of '[' costs memory
// many times the file's size), members of no use are dropped as they are
// parsed, wherever they are, and the members the reader uses are still
// checked.
TEST(Formats, JsonNestingIsBoundedAndMembersOfNoUseAreDropped) {
    CardImage c;
    std::string why;
    EXPECT_FALSE(decode_card(Format::kJson, bytes_of(std::string(100000, '[')), &c, &why));
    EXPECT_NE(why.find("line 1: nested more than 16 levels deep"), std::string::npos) << why;
    EXPECT_FALSE(decode_card(Format::kJson,
                           bytes_of("{\"blocks\": {},\n\"x\": " + std::string(17, '{')), &c, &why));
    EXPECT_NE(why.find("line 2: nested more than 16"), std::string::npos) << why;

    const std::string block1 = "\"1\": \"00112233445566778899AABBCCDDEEFF\"";
    const std::string plain =
        "{\"blocks\": {" + block1 + "}, \"SectorKeys\": {\"0\": {\"KeyA\": \"A0A1A2A3A4A5\"}}}";
    // Brackets in a string, nesting within the bound, members of no use at
    // every level (a sector name "00" is not sector 0's).
    const std::string cluttered = R"({"Created": "[[[[[[[[[[[[[[[[[[[[\"",
        "extra": [[[[[[[1, {"blocks": {"x": 1}}]]]]]]],
        "blocks": {)" + block1 + R"(},
        "Card": {"Name": [1, 2]},
        "SectorKeys": {
            "0": {"KeyA": "A0A1A2A3A4A5",
                  "AccessConditionsText": {"block0": "read AB", "UserData": "69"}},
            "00": {"KeyA": "B0B1B2B3B4B5"},
            "x": [1]}})";
    EXPECT_EQ(describe(read_ok(Format::kJson, bytes_of(cluttered))),
              describe(read_ok(Format::kJson, bytes_of(plain))));

    const struct {
        std::string contents;
        const char* says;
    } refused[] = {
        {"{\"blocks\": {\"1\": [\"00112233445566778899AABBCCDDEEFF\"]}}",
         "blocks.1: expected a string"},
        {"{\"blocks\": {" + block1 + ", \"5x\": \"\", \"9y\": 1}}", "\"5x\" is not a block number"},
        {"{\"Card\": {\"UID\": [\"DEADBEEF\"]}, \"blocks\": {}}", "Card.UID: expected 4 or 7"},
        {"{\"Card\": [\"UID\"], \"blocks\": {}}", "Card: expected an object"},
        {"{\"FileType\": {\"mfc v2\": 1}, \"blocks\": {}}", "not of a MIFARE Classic card"},
        {"{\"blocks\": [" + block1.substr(5) + "]}", "no \"blocks\" object"},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(decode_card(Format::kJson, bytes_of(r.contents), &c, &why)) << r.contents;
        EXPECT_NE(why.find(r.says), std::string::npos) << r.contents << ": " << why;
    }
}

// A key the file knows to be zeros is a key (a real one, common on cards);
// one it does not know is no key.
TEST(Formats, KeysOfACardFileAreTheKeysItKnowsZerosIncluded) {
    CardImage c = partial_card();
    c.keys[0].a = Key{};
    const std::vector<Key> want = {Key{}, key("FFFFFFFFFFFF"), key("A0A1A2A3A4A5")};
    EXPECT_EQ(keys_of(c), want);
}

std::string eml_with(int line, const std::string& text, int lines = 64) {
    std::string s;
    for (int i = 1; i <= lines; ++i) s += (i == line ? text : std::string(32, '0')) + "\n";
    return s;
}

std::string nfc_with(const std::string& replace, const std::string& by) {
    const Bytes f = fixture("card.nfc");
    std::string s(f.begin(), f.end());
    const std::size_t at = s.find(replace);
    EXPECT_NE(at, std::string::npos) << replace;
    return s.replace(at, replace.size(), by);
}

TEST(Formats, MalformedInputIsRefusedWithThePlaceNamed) {
    const std::string secret = "5EC2E75EC2E7";  // key bytes: never echoed
    const struct {
        Format format;
        std::string contents;
        const char* says;
    } cases[] = {
        {Format::kRaw, std::string(1000, '\0'),
         "1000 bytes: not a MIFARE Classic dump, which holds 320 bytes (Mini), 1024 (1K) or 4096"},
        // An ISO 15693 or Ultralight memory is named as what it likely is.
        {Format::kRaw, std::string(128, '\0'), "that of an Ultralight/NTAG or ISO 15693 tag"},
        {Format::kKeys, std::string(191, '\0'), "60 for a Mini, 192 for a 1K, 480 for a 4K"},
        {Format::kEml, eml_with(3, std::string(30, '0')), "line 3: block 2: expected 32 hex digits"},
        {Format::kEml, eml_with(2, secret + "G" + std::string(19, '0')),
         "line 2: block 1: byte 6 is not two hex digits"},
        {Format::kEml, eml_with(5, std::string(32, '-')), "line 5: block 4: byte 0 is not two hex"},
        {Format::kEml, eml_with(0, "", 63), "63 block lines; an .eml dump has 20 (Mini), 64 (1K)"},
        {Format::kEml, eml_with(0, "", 65), "65 block lines"},
        {Format::kEml, eml_with(0, "", 257), "line 257: more than 256 blocks"},
        {Format::kMct, std::string(32, '0') + "\n", "line 1: block data before the first"},
        {Format::kMct, "+Sector: 40\n", "line 1: a sector number from 0 to 39"},
        {Format::kMct, "+Sector: 32\n" + eml_with(0, "", 4), "sector 32 has 4 block lines, not 16"},
        {Format::kMct, "+Sector: 3\n*No keys found or dead sector\n" + eml_with(0, "", 1),
         "line 3: a block line after the '*' line in sector 3"},
        {Format::kMct, "+Sector:\n", "line 1: a sector number"},
        {Format::kMct, "+Sector: 0\n" + std::string(33, '0') + "\n", "line 2: block 0: more than 32"},
        {Format::kMct, "+Sector: 1\n" + secret + "G" + std::string(19, '-') + "\n",
         "line 2: block 4: byte 6 is not two hex digits nor '--'"},
        {Format::kMct, "+Sector: 0\n" + std::string(32, '0') + "\n+Sector: 1\n",
         "line 1: sector 0 has 1 block lines, not 4"},
        {Format::kMct, "+Sector: 2\n" + eml_with(0, "", 5), "line 6: a fifth block line in sector 2"},
        {Format::kMct, "+Sector: 2\n" + eml_with(0, "", 4) + "+Sector: 2\n" + eml_with(0, "", 4),
         "line 6: sector 2 appears twice"},
        {Format::kMct, "\n\n", "no '+Sector: N' line"},
        {Format::kNfc, nfc_with("UID: DE AD BE EF\n", ""), "no 'UID:' line"},
        {Format::kNfc, nfc_with("UID: DE AD BE EF", "UID: DE AD BE"), "line 5: the UID must be 4 or 7"},
        {Format::kNfc, nfc_with("type: 1K", "type: 2K"), "line 8: card type '2K' is not known"},
        {Format::kNfc, nfc_with("type: 1K", "type: MINI"), "line 30: a block number from 0 to 19"},
        // The size named after the blocks: the first block beyond it.
        {Format::kNfc, nfc_with("Mifare Classic type: 1K\n", "") + "Mifare Classic type: MINI\n",
         "line 29: a block number from 0 to 19"},
        {Format::kNfc, nfc_with("Version: 4", "Version: 5"), "line 2: version '5' is not known"},
        // A long value is not quoted: it may be a key.
        {Format::kNfc, nfc_with("type: 1K", "type: A0A1A2A3A4A5"), "line 8: card type given is not"},
        {Format::kNfc, nfc_with("Version: 4", "Version: A0A1A2A3A4A5"), "line 2: version given is"},
        {Format::kNfc, nfc_with("Block 63:", "Block 64:"), "line 73: a block number from 0 to 63"},
        {Format::kNfc, nfc_with("Block 8:", "Block 9:"), "line 19: block 9 appears twice"},
        {Format::kNfc, nfc_with("Block 1: 00 11", "Block 1: 11"), "line 11: block 1: expected 16 bytes"},
        {Format::kNfc, nfc_with("SAK: 08", "SAK 08"), "line 7: expected 'Name: value'"},
        {Format::kNfc, nfc_with("Device type: Mifare Classic", "Device type: NTAG216"),
         "line 4: the file is of a MIFARE Ultralight/NTAG tag, not of a MIFARE Classic card"},
        {Format::kNfc, nfc_with("Device type: Mifare Classic", "Device type: ISO15693-3"),
         "line 4: the file is of an ISO 15693 tag"},
        {Format::kNfc, nfc_with("Filetype: Flipper NFC device", "Filetype: Flipper NFC keys"),
         "line 1: a Flipper key cache"},
        {Format::kJson, "{\n  \"blocks\": {\n    \"0\": 00\n  }\n}\n", "line 3: not valid JSON"},
        // A number too large for a double is a malformed file, not an
        // exception that ends the tool.
        {Format::kJson, "{\"blocks\": {}, \"n\": 8E400}", "not valid JSON: a number out of range"},
        {Format::kJson, "{\"blocks\": {\"0\": \"" + secret + "\"}}",
         "blocks.0: expected 32 hex digits"},
        {Format::kJson, "{\"blocks\": {\"256\": \"\"}}", "\"256\" is not a block number from 0 to 255"},
        {Format::kJson, "{\"blocks\": {\"1\": 5}}", "blocks.1: expected a string"},
        {Format::kJson, "[1, 2]", "no \"blocks\" object"},
        {Format::kJson, "{\"FileType\": \"mfu\", \"blocks\": {}}",
         "a MIFARE Ultralight/NTAG dump (FileType \"mfu\"), not of a MIFARE Classic card"},
        {Format::kJson, "{\"FileType\": \"mfdes\"}", "a MIFARE DESFire dump"},
        {Format::kJson, "{\"FileType\": \"15693\", \"blocks\": {}}", "an ISO 15693 tag dump"},
        {Format::kJson, "{\"Card\": {\"UID\": \"0102\"}, \"blocks\": {}}", "Card.UID: expected 4 or 7"},
        {Format::kJson, "{\"Card\": {\"ATQA\": \"04\"}, \"blocks\": {}}", "Card.ATQA: expected 4 hex"},
    };
    for (const auto& c : cases) {
        CardImage card;
        std::string why;
        EXPECT_FALSE(decode_card(c.format, bytes_of(c.contents), &card, &why))
            << format_info(c.format).name << ": " << c.says;
        EXPECT_NE(why.find(c.says), std::string::npos) << format_info(c.format).name << ": " << why;
        EXPECT_EQ(why.find(secret), std::string::npos) << why;
    }
}

// ------------------------------------------------------------ every card size

// A card of `size` with data in every block and its own keys in every
// sector; sector `unread` not read (-1: none).
CardImage sized_card(CardSize size, int unread = -1) {
        CardImage c(size);
    const card::Geometry& g = card::geometry(size);
    for (int b = 0; b < g.blocks; ++b) {
        for (int i = 0; i < 16; ++i) c.block(b)[i] = static_cast<uint8_t>(b * 3 + i);
        c.read.set(static_cast<std::size_t>(b));
    }
    const card::CardType& own = card::own_answer(size);
    const uint8_t block0[16] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC1 ^ 0xC2 ^ 0xC3 ^ 0xC4, own.sak,
                                static_cast<uint8_t>(own.atqa), static_cast<uint8_t>(own.atqa >> 8),
                                9, 9, 9, 9, 9, 9, 9, 9};
    std::memcpy(c.block(0), block0, 16);
    for (int s = 0; s < g.sectors; ++s) {
        uint8_t* t = c.block(trailer_of(s));
        std::memcpy(t + 6, "\x7F\x07\x88\x69", 4);
        c.keys[static_cast<std::size_t>(s)] = {Key{0xA0, 0, 0, 0, 1, static_cast<uint8_t>(s)},
                                               Key{0xB0, 0, 0, 0, 2, static_cast<uint8_t>(s)}};
    }
    if (unread >= 0) {
        for (int b = first_block(unread); b <= trailer_of(unread); ++b)
            c.read.reset(static_cast<std::size_t>(b));
        c.keys[static_cast<std::size_t>(unread)] = {};
    }
    settle(&c);
    return c;
}

// Each size through each format and back: the same bytes, the same marks
// of what was not read (a whole sector, which every dump format can say),
// and the size itself.
TEST(FormatsBySize, EverySizeRoundTripsThroughEveryFormat) {
    for (CardSize size : card::kCardSizes) {
        const char* name = card::geometry(size).name;
        // The last sector unread: a 4K card's is one of 16 blocks.
        const CardImage c = sized_card(size, card::geometry(size).sectors - 1);
        for (const FormatInfo& f : formats()) {
            const CardImage back = read_ok(f.format, write_ok(f.format, c));
            EXPECT_EQ(back.size, size) << name << " " << f.name;
            if (!f.blocks) {
                // A key dump holds zeros for keys not known: a full card.
                const CardImage full = sized_card(size);
                EXPECT_EQ(read_ok(f.format, write_ok(f.format, full)).keys, full.keys)
                    << name << " " << f.name;
                continue;
            }
            EXPECT_EQ(describe(back), describe(c)) << name << " " << f.name;
        }
        Bytes raw = write_ok(Format::kRaw, c);
        EXPECT_EQ(raw.size(), static_cast<std::size_t>(card::geometry(size).bytes)) << name;
    }
}

Bytes bytes_of_lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return bytes_of(s);
}

// The size a file names where its layout does not say: the SAK of its card
// (a Mini's blocks would fit a 1K card), the Flipper type line, the count
// of raw bytes, eml lines and key-dump bytes.
TEST(FormatsBySize, TheSizeIsTheOneTheFileNames) {
    // A Mini by its SAK alone (a JSON card, block 0 of an MCT dump).
    const struct {
        Format format;
        Bytes contents;
        CardSize size;
    } cases[] = {
        {Format::kJson,
         bytes_of(R"({"Card": {"SAK": "09", "UID": "C1C2C3C4", "ATQA": "0400"},
                      "blocks": {"4": "00000000000000000000000000000000"}})"),
         CardSize::kMini},
        // Without "Card" and with "FileType": "mfcard": the blocks say.
        {Format::kJson, bytes_of(R"({"FileType": "mfcard", "blocks": {"100": "00000000000000000000000000000000"}})"),
         CardSize::k4K},
        {Format::kJson, bytes_of(R"({"blocks": {"5": "00000000000000000000000000000000"}})"),
         CardSize::k1K},
        {Format::kMct,
         bytes_of_lines({"+Sector: 0", "C1C2C3C40409040009090909090909" "09", std::string(32, '0'),
                         std::string(32, '0'), "A00000010000FF078069B00000020000"}),
         CardSize::kMini},
        {Format::kMct, bytes_of_lines({"+Sector: 20", "*No keys found or dead sector"}),
         CardSize::k4K},
        {Format::kRaw, Bytes(320, 0), CardSize::kMini},
        {Format::kRaw, Bytes(4096, 0), CardSize::k4K},
        {Format::kEml, bytes_of(eml_with(0, "", 20)), CardSize::kMini},
        {Format::kEml, bytes_of(eml_with(0, "", 256)), CardSize::k4K},
        {Format::kKeys, Bytes(60, 0xAA), CardSize::kMini},
        {Format::kKeys, Bytes(480, 0xAA), CardSize::k4K},
    };
    for (const auto& c : cases) {
        const CardImage got = read_ok(c.format, c.contents);
        EXPECT_EQ(got.size, c.size) << format_info(c.format).name << " "
                                    << card::geometry(c.size).name;
    }
}

// Block 0's SAK byte is card data: hotel cards hold 88 04 00 there and
// answer 08. A file's SAK is the card's answer where it states one apart
// from block 0 (a Flipper SAK line; a JSON Card that says otherwise than
// block 0), and block 0's byte with bit 7 cleared names the size where it
// states none.
TEST(Formats, TheSakIsTheCardsAnswerNotBlock0sByte) {
    const std::string hotel_block0 = "DEADBEEF228804006263646566676869";
    const auto json = [&](const std::string& card, const std::string& block0, int blocks) {
        std::string j = "{\"Card\": {" + card + "}, \"blocks\": {\"0\": \"" + block0 + "\"";
        for (int b = 1; b < blocks; ++b) j += ", \"" + std::to_string(b) + "\": \"" + std::string(32, '0') + "\"";
        return bytes_of(j + "}}");
    };
    const struct {
        const char* what;
        Bytes file;
        Format format;
        CardSize size;
        std::optional<uint8_t> sak;  // the answer the image keeps (none: the size's own)
        uint8_t answers;             // as card_identity gives it
    } cases[] = {
        {"raw 88 04 00", [&] {
             CardImage c = full_card();
             put_hex(&c, 0, hotel_block0.c_str());
             return raw_of(c);
         }(),
         Format::kRaw, CardSize::k1K, std::nullopt, 0x08},
        {"JSON Card copied from block 0", json(R"("SAK": "88")", hotel_block0, 4), Format::kJson,
         CardSize::k1K, std::nullopt, 0x08},
        {"JSON Card the card answered", json(R"("SAK": "08")", hotel_block0, 4), Format::kJson,
         CardSize::k1K, std::nullopt, 0x08},
        {"JSON Infineon answer", json(R"("SAK": "88")", "DEADBEEF220804006263646566676869", 4),
         Format::kJson, CardSize::k1K, 0x88, 0x88},
        {"JSON 4K storing 98 02 00", json("", "DEADBEEF229802006263646566676869", 4),
         Format::kJson, CardSize::k4K, std::nullopt, 0x18},
        {"JSON Mini storing 89", json(R"("SAK": "09")", "DEADBEEF228904006263646566676869", 4),
         Format::kJson, CardSize::kMini, std::nullopt, 0x09},
        {"Flipper SAK line", bytes_of(nfc_with("SAK: 08", "SAK: 88")), Format::kNfc,
         CardSize::k1K, 0x88, 0x88},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CardImage image = read_ok(c.format, c.file);
        EXPECT_EQ(image.size, c.size);
        EXPECT_EQ(image.sak, c.sak);
        CardIdentity id;
        ASSERT_TRUE(card_identity(image, &id));
        EXPECT_EQ(id.sak, c.answers);
        // Written out, JSON and Flipper files state the answer, never block
        // 0's byte on its own word.
        const Bytes nfc = write_ok(Format::kNfc, image);
        char line[16];
        std::snprintf(line, sizeof line, "\nSAK: %02X\n", c.answers);
        EXPECT_NE(std::string(nfc.begin(), nfc.end()).find(line), std::string::npos);
        const Bytes j = write_ok(Format::kJson, image);
        std::snprintf(line, sizeof line, "\"SAK\": \"%02X\"", c.answers);
        EXPECT_NE(std::string(j.begin(), j.end()).find(line), std::string::npos);
    }
}

// Flipper's version 2 files hold the ATQA low byte first; they are read so
// and written in the current version, high byte first.
TEST(FormatsBySize, FlipperVersion2AtqaIsLowByteFirst) {
    const Bytes v2 = bytes_of(nfc_with("Version: 4", "Version: 2"));
    std::string text(v2.begin(), v2.end());
    // A 7-byte UID's ATQA, not the size's own, which an image does not
    // keep apart.
    text.replace(text.find("ATQA: 00 04"), 11, "ATQA: 44 00");
    const CardImage c = read_ok(Format::kNfc, bytes_of(text));
    ASSERT_TRUE(c.atqa);
    EXPECT_EQ(*c.atqa, 0x0044);
    const Bytes out = write_ok(Format::kNfc, c);
    const std::string written(out.begin(), out.end());
    EXPECT_NE(written.find("Version: 4\n"), std::string::npos) << written;
    EXPECT_NE(written.find("ATQA: 00 44\n"), std::string::npos) << written;
    const CardImage as_json = read_ok(Format::kJson, write_ok(Format::kJson, c));
    EXPECT_EQ(as_json.atqa, c.atqa);
    // A 4K card is typed as one.
    const Bytes big = write_ok(Format::kNfc, sized_card(CardSize::k4K));
    const std::string big_text(big.begin(), big.end());
    EXPECT_NE(big_text.find("Mifare Classic type: 4K\n"), std::string::npos);
    EXPECT_NE(big_text.find("\nBlock 255: "), std::string::npos);
}

// MCT's '*' line and proxmark3's zero access bytes both say "not read"; a
// key of zeros the file marks as read is a key, one a raw dump holds is not.
TEST(FormatsBySize, NotReadMarksOfTheOtherToolsAndKeysOfZeros) {
    const CardImage mct = read_ok(
        Format::kMct, bytes_of_lines({"+Sector: 0", "DEADBEEF220804006263646566676869",
                                      std::string(32, '0'), std::string(32, '0'),
                                      "000000000000FF078069FFFFFFFFFFFF", "+Sector: 1",
                                      "*No keys found or dead sector"}));
    EXPECT_EQ(unread_sectors(mct).size(), 15u);
    ASSERT_TRUE(mct.keys[0].a);
    EXPECT_EQ(*mct.keys[0].a, Key{});  // read, so known: a real key
    EXPECT_FALSE(mct.keys[1].a);

    const CardImage pm3 = read_ok(
        Format::kJson, bytes_of(R"({"blocks": {"0": "DEADBEEF220804006263646566676869",
                                    "3": "FFFFFFFFFFFFFF078069FFFFFFFFFFFF",
                                    "4": "00000000000000000000000000000000",
                                    "7": "00000000000000000000000000000000"},
                                    "SectorKeys": {"1": {"KeyA": "000000000000"}}})"));
    EXPECT_TRUE(pm3.read.test(4));
    EXPECT_FALSE(pm3.read.test(7)) << "zero access bytes: a trailer not read";
    ASSERT_TRUE(pm3.keys[1].a);
    EXPECT_EQ(*pm3.keys[1].a, Key{});
    EXPECT_FALSE(pm3.keys[1].b);

    Bytes raw(1024, 0);
    for (int s = 0; s < 16; ++s) std::memcpy(raw.data() + trailer_of(s) * 16 + 6, "\xFF\x07\x80\x69", 4);
    const CardImage from_raw = read_ok(Format::kRaw, raw);
    EXPECT_FALSE(from_raw.keys[0].a) << "a raw dump cannot say zeros are meant";
    EXPECT_EQ(static_cast<int>(from_raw.read.count()), from_raw.blocks());
}

// Key files that are not dumps: told by what they hold, and read as keys.
TEST(FormatsBySize, KeyCachesTablesAndDictionariesByContent) {
    const Bytes cache = bytes_of_lines({"Filetype: Flipper NFC keys", "Version: 1",
                                        "Mifare Classic type: 1K", "Key A map: 0000000000000003",
                                        "Key B map: 0000000000000002",
                                        "Key A sector 0: A0 A1 A2 A3 A4 A5",
                                        "Key A sector 1: 00 00 00 00 00 00",
                                        "Key B sector 1: B0 B1 B2 B3 B4 B5"});
    EXPECT_TRUE(flipper_key_cache(cache));
    CardImage c;
    std::string why;
    ASSERT_TRUE(read_key_cache(cache, &c, &why)) << why;
    EXPECT_EQ(c.size, CardSize::k1K);
    EXPECT_EQ(c.keys[0].a, key("A0A1A2A3A4A5"));
    EXPECT_FALSE(c.keys[0].b);
    EXPECT_EQ(c.keys[1].a, Key{});
    EXPECT_EQ(c.keys[1].b, key("B0B1B2B3B4B5"));

    const Bytes table = bytes_of_lines({"[+] found keys:", "|-----|----------------|---|----------------|---|",
                                        "| Sec | key A          |res| key B          |res|",
                                        "|-----|----------------|---|----------------|---|",
                                        "| 000 | ffffffffffff   | 1 | ffffffffffff   | 1 |",
                                        "| 001 | a0a1a2a3a4a5   | 1 | ------------   | 0 |",
                                        "| 017 | 000000000000   | 1 | b0b1b2b3b4b5   | 1 |"});
    EXPECT_TRUE(key_table(table));
    EXPECT_FALSE(looks_like_dictionary(table));
    ASSERT_TRUE(read_key_table(table, &c, &why)) << why;
    EXPECT_EQ(c.size, CardSize::k4K);
    EXPECT_EQ(c.keys[1].a, key("A0A1A2A3A4A5"));
    EXPECT_FALSE(c.keys[1].b);
    EXPECT_EQ(c.keys[17].a, Key{});

    EXPECT_TRUE(looks_like_dictionary(bytes_of("# Flipper's own\n\nA0A1A2A3A4A5\nFFFFFFFFFFFF\n")));
    EXPECT_FALSE(looks_like_dictionary(fixture("card.nfc")));
    EXPECT_FALSE(looks_like_dictionary(fixture("card.eml")));
}

}  // namespace
}  // namespace pkm::card::formats
