// The request frame of every command, built from the exported functions'
// arguments exactly as they go on the line. Pure: used by the library, and
// by tools that show what is sent. Each writes into `out` (room for
// kBufferSize bytes) and returns the frame's length.
#ifndef PKM_PROTOCOL_REQUESTS_H
#define PKM_PROTOCOL_REQUESTS_H

#include <cstddef>
#include <cstdint>

namespace pkm::protocol::request {

std::size_t reset(uint8_t* out);
std::size_t version(uint8_t* out);
std::size_t state(uint8_t* out);
// f = flag != 0, then the low bytes of a and b.
std::size_t light_beep(int32_t flag, int32_t a, int32_t b, uint8_t* out);
// The flag goes out inverted: 1 for flag 0, else 0.
std::size_t sleep(int32_t flag, uint8_t* out);
std::size_t logon(const uint8_t* pwd, uint8_t* out);
std::size_t set_password(const uint8_t* pwd, uint8_t* out);
std::size_t change_password(const uint8_t* old_pwd, const uint8_t* new_pwd, uint8_t* out);
std::size_t card_type(int32_t mode, uint8_t* out);
// Which key a card request authenticates with (the low byte of key_mode).
constexpr uint8_t kKeyModeA = 0;
constexpr uint8_t kKeyModeB = 4;

// The head of every card data request, as the library sends it and the
// reader takes it: block address (high, low byte), block count, offset,
// length mod 16, key mode, the masked key; a write's data follow.
constexpr std::size_t kCardHeader = 12;
struct CardHeader {
    uint16_t block;
    uint8_t blocks;        // 0: part of one block, else 1..3 whole blocks
    uint8_t offset;        // within the block, for blocks 0
    uint8_t length_mod16;  // the byte count mod 16 (0 for a whole block)
    uint8_t key_mode;
};
// Byte offset of the masked key within the head.
constexpr std::size_t kCardHeaderKey = 6;
// Writes the kCardHeader bytes of the head, the key masked.
void encode_card_header(const CardHeader& head, const uint8_t* key, uint8_t* out);
// Reads the head from a payload of at least kCardHeader bytes; the masked
// key is at payload + kCardHeaderKey.
CardHeader decode_card_header(const uint8_t* payload);

// Card data requests: the header, then for a write the data. The arguments
// must have passed card_arguments_ok (a write carries at most 48 bytes).
std::size_t read_card(int32_t addr, int32_t blocks, int32_t offset, int32_t key_mode,
                      const uint8_t* key, int32_t length, uint8_t* out);
std::size_t write_card(int32_t addr, int32_t blocks, int32_t offset, int32_t key_mode,
                       const uint8_t* key, int32_t length, const uint8_t* data, uint8_t* out);
std::size_t change_key(int32_t addr, int32_t mode, const uint8_t* old_key, const uint8_t* new_key,
                       uint8_t* out);

// A block number the two address bytes can carry (0..65535). Any other
// would go out cut to 16 bits and name a block the caller never meant (a
// trailer, say), so the card functions refuse it before building a frame.
constexpr bool block_number_ok(int32_t block) { return block >= 0 && block <= 0xFFFF; }

// Card data ranges: part of one block (blocks 0, at most 16 minus the low
// byte of the offset) or 1..3 whole blocks; key mode's low byte 0 or 4.
bool card_arguments_ok(int32_t blocks, int32_t offset, int32_t key_mode, int32_t length);

}  // namespace pkm::protocol::request

#endif
