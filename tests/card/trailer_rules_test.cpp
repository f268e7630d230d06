// The tool's trailer rules as tables: which writes are refused and why,
// and what the access bits let each key do, as 'acl', 'read' and JSON
// dumps show it.
#include <gtest/gtest.h>

#include <cstring>

#include "card/model/access_text.h"
#include "card/model/hex.h"
#include "card/model/card.h"
#include "card/write_safety.h"

namespace pkm::card {
namespace {

// A trailer with transport keys and the given trailer condition, data
// blocks 000.
std::string trailer_hex(uint8_t trailer_condition) {
    uint8_t t[16];
    // Both key fields stay FF, so no zero-key refusal can arise and a row built here is judged by
    // its access bits alone.
    std::memset(t, 0xFF, sizeof t);
    t[9] = 0x69;
    // The trailer holds key A in bytes 0 to 5, access bits in 6 to 8, a user byte in 9 and key B
    // in 10 to 15. Condition 1 gives FF 07 80, the bytes some rows below spell out by hand.
    encode_access_bits(AccessBits{{0, 0, 0, trailer_condition}}, t);
    return hex(t, 16, "");
}

// Runs each write through write_refusal and checks the reason given. Zeros in a key field are
// suspect because a trailer read back shows zeros for a key it hides. With bits 7F0788 (condition
// 011) key B is hidden, so zeros there are refused; with FF0780 (001) it is readable and they
// pass. Key B written alone brings no access bits to settle this, and zeros are refused.
TEST(WriteSafety, RefusesWhatWouldBrickLockOrLoseAKey) {
    const struct {
        const char* name;
        // The offset counts bytes within the block, while data holds two hex digits per byte:
        // "0780" at offset 7 covers bytes 7 and 8 but misses 6.
        int block, offset;
        std::string data;
        // True when the caller vouches that a zero key is intended; it turns the refusal of a zero
        // key A into acceptance.
        bool zero_key_known;
        const char* says;  // "" when safe
    } cases[] = {
        {"data block", 4, 0, std::string(32, '0'), false, ""},
        {"block 0", 0, 0, std::string(32, 'F'), false, "block 0"},
        {"part of block 0", 0, 4, "00", false, "block 0"},
        {"transport trailer", 7, 0, trailer_hex(1), false, ""},
        {"keys writable with B", 7, 0, trailer_hex(3), false, ""},
        {"bits frozen", 7, 0, trailer_hex(6), false, "can never be changed again"},
        {"invalid bits", 7, 0, "FFFFFFFFFFFFFF000069FFFFFFFFFFFF", false, "invalid"},
        {"zero key A", 7, 0, "000000000000FF078069FFFFFFFFFFFF", false, "hidden key A"},
        {"zero key A meant", 7, 0, "000000000000FF078069FFFFFFFFFFFF", true, ""},
        {"zero hidden key B", 7, 0, "FFFFFFFFFFFF7F078869000000000000", false, "hidden key B"},
        {"zero readable key B", 7, 0, "FFFFFFFFFFFFFF078069000000000000", false, ""},
        {"zero key A alone", 7, 0, "000000000000", false, "hidden key A"},
        {"zero key B alone", 7, 10, "000000000000", false, "hidden key B"},
        {"key B alone", 7, 10, "B0B1B2B3B4B5", false, ""},
        {"user byte alone", 7, 9, "42", false, ""},
        {"part of the access bits", 7, 7, "0780", false, "only part of the access bits"},
        {"access bits and key B", 7, 6, "FF078069B0B1B2B3B4B5", false, ""},
    };
    for (const auto& c : cases) {
        Bytes data;
        std::string why;
        ASSERT_TRUE(parse_hex(c.data, &data, &why)) << c.name;
        const std::string got = write_refusal(c.block, c.offset, data.data(),
                                              static_cast<int>(data.size()), c.zero_key_known);
        // Safe rows need an exact comparison, since searching for an empty string succeeds in any
        // text and would hide an unexpected refusal.
        if (*c.says == '\0')
            EXPECT_EQ(got, "") << c.name;
        else
            EXPECT_NE(got.find(c.says), std::string::npos) << c.name << ": " << got;
    }
}

// The index is 0 to 2 for a data block and 3 for the trailer. The trailer condition matters for
// data blocks too, as it decides whether key B counts as a key.
std::string summary_of(uint8_t trailer_condition, int index, uint8_t condition) {
    AccessBits bits{{0, 0, 0, trailer_condition}};
    // For index 3 this replaces the trailer condition just set, so callers pass the same value
    // twice.
    bits.c[index] = condition;
    return summary_line(permissions(bits, index));
}

TEST(AccessText, EveryDataBlockConfiguration) {
    // Trailer condition 011: key B is a key (not readable), so its grants show.
    const std::pair<uint8_t, const char*> rows[] = {
        {0b000, "read A|B; write A|B; increment A|B; decrement/transfer/restore A|B"},
        {0b010, "read A|B; write -; increment -; decrement/transfer/restore -"},
        {0b100, "read A|B; write B; increment -; decrement/transfer/restore -"},
        {0b110, "read A|B; write B; increment B; decrement/transfer/restore A|B"},
        {0b001, "read A|B; write -; increment -; decrement/transfer/restore A|B"},
        {0b011, "read B; write B; increment -; decrement/transfer/restore -"},
        {0b101, "read B; write -; increment -; decrement/transfer/restore -"},
        {0b111, "read -; write -; increment -; decrement/transfer/restore -"},
    };
    // The cast prints the condition as a number; a uint8_t would be streamed as a character.
    for (const auto& [c, want] : rows) EXPECT_EQ(summary_of(0b011, 0, c), want) << int(c);
    // Where key B is readable (transport trailer 001) it grants nothing.
    EXPECT_EQ(summary_of(0b001, 2, 0b000),
              "read A; write A; increment A; decrement/transfer/restore A");
}

TEST(AccessText, EveryTrailerConfiguration) {
    // Conditions 000, 010 and 001 leave key B readable, so B is granted nothing in those rows. The
    // access bits can be rewritten only under 001, 011 and 101; the other five freeze them, which
    // is why a trailer with condition 6 (110) is refused above.
    const std::pair<uint8_t, const char*> rows[] = {
        {0b000, "read key A -; write key A A; read access bits A; write access bits -; "
                "read key B A; write key B A"},
        {0b010, "read key A -; write key A -; read access bits A; write access bits -; "
                "read key B A; write key B -"},
        {0b100, "read key A -; write key A B; read access bits A|B; write access bits -; "
                "read key B -; write key B B"},
        {0b110, "read key A -; write key A -; read access bits A|B; write access bits -; "
                "read key B -; write key B -"},
        {0b001, "read key A -; write key A A; read access bits A; write access bits A; "
                "read key B A; write key B A"},
        {0b011, "read key A -; write key A B; read access bits A|B; write access bits B; "
                "read key B -; write key B B"},
        {0b101, "read key A -; write key A -; read access bits A|B; write access bits B; "
                "read key B -; write key B -"},
        {0b111, "read key A -; write key A -; read access bits A|B; write access bits -; "
                "read key B -; write key B -"},
    };
    for (const auto& [c, want] : rows) EXPECT_EQ(summary_of(c, 3, c), want) << int(c);
    AccessBits transport{{0, 0, 0, 1}};
    const auto perms = permissions(transport, 3);
    // The same permissions seen from one key's side: "read key A" is absent because no key may do
    // it.
    EXPECT_EQ(allowed(perms, card::KeyType::kA),
              "write key A, read access bits, write access bits, read key B, write key B");
    EXPECT_EQ(allowed(perms, card::KeyType::kB), "nothing");
}

}  // namespace
}  // namespace pkm::card
