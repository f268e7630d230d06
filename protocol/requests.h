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
// Card data requests: hi, lo, blocks, offset, length mod 16, key mode,
// masked key (the 12-byte header), then for a write the data. The arguments
// must have passed card_arguments_ok (a write carries at most 48 bytes).
std::size_t read_card(int32_t addr, int32_t blocks, int32_t offset, int32_t key_mode,
                      const uint8_t* key, int32_t length, uint8_t* out);
std::size_t write_card(int32_t addr, int32_t blocks, int32_t offset, int32_t key_mode,
                       const uint8_t* key, int32_t length, const uint8_t* data, uint8_t* out);
std::size_t change_key(int32_t addr, int32_t mode, const uint8_t* old_key, const uint8_t* new_key,
                       uint8_t* out);

// Card data ranges: part of one block (blocks 0, at most 16 minus the low
// byte of the offset) or 1..3 whole blocks; key mode's low byte 0 or 4.
bool card_arguments_ok(int32_t blocks, int32_t offset, int32_t key_mode, int32_t length);

constexpr std::size_t kCardHeader = 12;

}  // namespace pkm::protocol::request

#endif
