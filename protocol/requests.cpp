#include "requests.h"

#include <cstring>

#include "frame.h"

namespace pkm::protocol::request {
namespace {

uint8_t low_byte(int32_t value) { return static_cast<uint8_t>(value & 0xFF); }

void card_header(int32_t addr, int32_t blocks, int32_t offset, int32_t key_mode, const uint8_t* key,
                 int32_t length, uint8_t* out) {
    // The address is a checked block number (block_number_ok), so its two
    // bytes are the whole of it.
    uint8_t address[2];
    address_bytes(addr, address);
    // Lengths 16, 32 and 48 all go out as 0, so the block count has to tell them apart; a part of
    // 5 bytes goes out as 5.
    const CardHeader head{static_cast<uint16_t>(address[0] << 8 | address[1]), low_byte(blocks),
                          low_byte(offset), static_cast<uint8_t>(length % 16),
                          low_byte(key_mode)};
    encode_card_header(head, key, out);
}

}  // namespace

void encode_card_header(const CardHeader& head, const uint8_t* key, uint8_t* out) {
    out[0] = static_cast<uint8_t>(head.block >> 8);
    out[1] = static_cast<uint8_t>(head.block & 0xFF);
    out[2] = head.blocks;
    out[3] = head.offset;
    out[4] = head.length_mod16;
    out[5] = head.key_mode;
    mask_key(key, out + kCardHeaderKey);
}

CardHeader decode_card_header(const uint8_t* p) {
    return {static_cast<uint16_t>(p[0] << 8 | p[1]), p[2], p[3], p[4], p[5]};
}

std::size_t reset(uint8_t* out) { return build_frame(kCmdReset, nullptr, 0, out); }
std::size_t version(uint8_t* out) { return build_frame(kCmdVersion, nullptr, 0, out); }
std::size_t state(uint8_t* out) { return build_frame(kCmdState, nullptr, 0, out); }

std::size_t light_beep(int32_t flag, int32_t a, int32_t b, uint8_t* out) {
    const uint8_t payload[3] = {static_cast<uint8_t>(flag != 0 ? 1 : 0), low_byte(a), low_byte(b)};
    return build_frame(kCmdLightBeep, payload, sizeof payload, out);
}

std::size_t sleep(int32_t flag, uint8_t* out) {
    const uint8_t payload[1] = {static_cast<uint8_t>(flag == 0 ? 1 : 0)};
    return build_frame(kCmdSleep, payload, sizeof payload, out);
}

// Logon and set_password differ only in the command code: the one masked password is the whole
// payload.
static std::size_t password(uint8_t code, const uint8_t* pwd, uint8_t* out) {
    uint8_t payload[kKeySize];
    mask_key(pwd, payload);
    return build_frame(code, payload, sizeof payload, out);
}

std::size_t logon(const uint8_t* pwd, uint8_t* out) { return password(kCmdLogon, pwd, out); }
std::size_t set_password(const uint8_t* pwd, uint8_t* out) {
    return password(kCmdSetPassword, pwd, out);
}

std::size_t change_password(const uint8_t* old_pwd, const uint8_t* new_pwd, uint8_t* out) {
    uint8_t payload[2 * kKeySize];
    mask_key(old_pwd, payload);
    mask_key(new_pwd, payload + kKeySize);
    return build_frame(kCmdChangePassword, payload, sizeof payload, out);
}

std::size_t card_type(int32_t mode, uint8_t* out) {
    const uint8_t payload[1] = {low_byte(mode)};
    return build_frame(kCmdCardType, payload, sizeof payload, out);
}

std::size_t read_card(int32_t addr, int32_t blocks, int32_t offset, int32_t key_mode,
                      const uint8_t* key, int32_t length, uint8_t* out) {
    uint8_t payload[kCardHeader];
    card_header(addr, blocks, offset, key_mode, key, length, payload);
    return build_frame(kCmdReadCard, payload, sizeof payload, out);
}

std::size_t write_card(int32_t addr, int32_t blocks, int32_t offset, int32_t key_mode,
                       const uint8_t* key, int32_t length, const uint8_t* data, uint8_t* out) {
    uint8_t payload[kCardHeader + 48];
    // Guards the 48 data bytes of the local payload, which a length of 49 would overrun. It
    // returns before `out` is touched, so 0 means that no frame was built.
    if (length < 0 || length > 48) return 0;
    card_header(addr, blocks, offset, key_mode, key, length, payload);
    // With nothing to copy, `data` is never used and may be null.
    if (length != 0) std::memcpy(payload + kCardHeader, data, static_cast<std::size_t>(length));
    // Only the filled part is framed: 16 data bytes make a payload of 28, not 60.
    return build_frame(kCmdWriteCard, payload, kCardHeader + static_cast<std::size_t>(length), out);
}

std::size_t change_key(int32_t addr, int32_t mode, const uint8_t* old_key, const uint8_t* new_key,
                       uint8_t* out) {
    // Two address bytes, the mode, then the old and the new key, each masked separately.
    uint8_t payload[3 + 2 * kKeySize];
    address_bytes(addr, payload);
    payload[2] = low_byte(mode);
    mask_key(old_key, payload + 3);
    mask_key(new_key, payload + 3 + kKeySize);
    return build_frame(kCmdChangeKey, payload, sizeof payload, out);
}

bool card_arguments_ok(int32_t blocks, int32_t offset, int32_t key_mode, int32_t length) {
    if (blocks < 0 || blocks > 3 || length < 0) return false;
    // The offset counts by its low byte, since that is what the head carries: 266 is checked as 10
    // and leaves room for 6 bytes.
    if (blocks == 0) {
        // Compared without a sum that could wrap.
        const int32_t low = low_byte(offset);
        if (low > 16 || length > 16 - low) return false;
    } else if (length != 16 * blocks) {
        // Whole blocks need the exact length: 2 blocks take 32 bytes, not 31.
        return false;
    }
    // Narrowed as in the head, so a mode of 260 counts as 4 and passes.
    const uint8_t mode = low_byte(key_mode);
    return mode == kKeyModeA || mode == kKeyModeB;
}

}  // namespace pkm::protocol::request
