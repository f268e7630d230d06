#include "sim/ReaderModel.h"

#include <algorithm>
#include <cstring>

#include "protocol/frame.h"
#include "protocol/requests.h"

namespace pkm::sim {

namespace {

using namespace pkm::protocol;

constexpr std::size_t kBlocksPerSector = 4;
constexpr std::size_t kKeyBOffset = 10;
constexpr uint8_t kKeyModeA = 0;
constexpr uint8_t kKeyModeB = 4;
constexpr uint8_t kCardTypeByte = 0x08;
constexpr uint8_t kSak = 0x08;
constexpr uint8_t kAtqa[2] = {0x04, 0x00};

Answer ack_only() { return Answer{}; }

Answer reply(uint8_t status, std::vector<uint8_t> data = {}) {
    Answer a;
    a.has_reply = true;
    a.status = status;
    a.data = std::move(data);
    return a;
}

Key unmask(const uint8_t* masked) {
    Key k{};
    for (std::size_t i = 0; i < kKeySize; ++i) k[i] = static_cast<uint8_t>(masked[i] ^ kKeyMask);
    return k;
}

bool is_trailer(std::size_t block) { return block % kBlocksPerSector == kBlocksPerSector - 1; }

std::size_t trailer_of(std::size_t block) {
    return block - block % kBlocksPerSector + kBlocksPerSector - 1;
}

// Key offset within the trailer for a key mode, or -1.
int key_offset(uint8_t key_mode) {
    if (key_mode == kKeyModeA) return 0;
    if (key_mode == kKeyModeB) return static_cast<int>(kKeyBOffset);
    return -1;
}

}  // namespace

CardMemory fresh_card() {
    CardMemory c{};
    static constexpr uint8_t kBlock0[kBlockSize] = {
        0xDE, 0xAD, 0xBE, 0xEF,    // UID
        0xDE ^ 0xAD ^ 0xBE ^ 0xEF, // check byte
        kSak, kAtqa[0], kAtqa[1],  // as the card answers them
        0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69};  // manufacturer data
    std::memcpy(c.data(), kBlock0, kBlockSize);
    static constexpr uint8_t kTrailer[kBlockSize] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
        0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (std::size_t b = 3; b < kBlocks; b += kBlocksPerSector)
        std::memcpy(c.data() + b * kBlockSize, kTrailer, kBlockSize);
    return c;
}

ReaderModel::ReaderModel(const Options& o)
    : card(o.card),
      card_present(o.card_present),
      password(o.password),
      version(o.version),
      state(o.state) {}

Answer ReaderModel::handle(uint8_t code, const uint8_t* p, std::size_t len) {
    switch (code) {
        case kCmdReset:
            logged_on = false;
            return ack_only();
        case kCmdLightBeep:
        case kCmdSleep:
            return ack_only();
        case kCmdVersion:
            if (len != 0) return reply(kStatusBadLength);
            return reply(kStatusOk, {version[0], version[1], version[2]});
        case kCmdState:
            if (len != 0) return reply(kStatusBadLength);
            return reply(kStatusOk, {state});
        case kCmdLogon:
            if (len != kKeySize) return reply(kStatusBadLength);
            logged_on = unmask(p) == password;
            return reply(logged_on ? kStatusOk : kStatusWrongPassword);
        case kCmdChangePassword:
            if (len != 2 * kKeySize) return reply(kStatusBadLength);
            if (unmask(p) != password) return reply(kStatusWrongPassword);
            password = unmask(p + kKeySize);
            return reply(kStatusOk);
        case kCmdSetPassword:
            if (len != kKeySize) return reply(kStatusBadLength);
            if (!logged_on) return reply(kStatusNotLoggedOn);
            password = unmask(p);
            return reply(kStatusOk);
        case kCmdCardType: return card_type(p, len);
        case kCmdChangeKey: return change_key(p, len);
        case kCmdWriteCard: return write_card(p, len);
        case kCmdReadCard: return read_card(p, len);
        default: return reply(kStatusUnknownCommand);
    }
}

Answer ReaderModel::card_type(const uint8_t*, std::size_t len) {
    if (len != 1) return reply(kStatusBadLength);
    if (!card_present) return reply(kStatusNoCard);
    return reply(kStatusOk, {kCardTypeByte, card[0], card[1], card[2], card[3], card[4], kSak,
                             kAtqa[0], kAtqa[1]});
}

uint8_t ReaderModel::authenticate(std::size_t block, uint8_t key_mode,
                                  const uint8_t* masked_key) const {
    const int off = key_offset(key_mode);
    if (off < 0) return kStatusBadKeyMode;
    const Key key = unmask(masked_key);
    const uint8_t* stored = card.data() + trailer_of(block) * kBlockSize + off;
    return std::equal(key.begin(), key.end(), stored) ? kStatusOk : kStatusAuthFailed;
}

// Read and write share the request head: hi, lo, blocks, offset,
// length mod 16, key mode, masked key (6).
namespace {
struct CardRequest {
    std::size_t block;
    uint8_t blocks, offset, len_mod16, key_mode;
    const uint8_t* key;
};

CardRequest parse_head(const uint8_t* p) {
    return {static_cast<std::size_t>(p[0]) * 256 + p[1], p[2], p[3], p[4], p[5], p + 6};
}

// Checks address, block count and range; fills first/count (bytes within the
// card image). `count` is the byte count for blocks 0 (already decided).
uint8_t locate(const CardRequest& r, std::size_t count, std::size_t& first, std::size_t& size) {
    if (r.block >= kBlocks) return kStatusBadAddress;
    if (r.blocks > 3) return kStatusBadLength;
    if (r.blocks == 0) {
        if (r.offset > kBlockSize || count > kBlockSize - r.offset) return kStatusBadLength;
        first = r.block * kBlockSize + r.offset;
        size = count;
    } else {
        if (r.block % kBlocksPerSector + r.blocks > kBlocksPerSector) return kStatusBadAddress;
        first = r.block * kBlockSize;
        size = r.blocks * kBlockSize;
    }
    return kStatusOk;
}
}  // namespace

Answer ReaderModel::read_card(const uint8_t* p, std::size_t len) {
    if (len != request::kCardHeader) return reply(kStatusBadLength);
    if (!card_present) return reply(kStatusNoCard);
    const CardRequest r = parse_head(p);
    if (key_offset(r.key_mode) < 0) return reply(kStatusBadKeyMode);
    if (r.blocks == 0 && r.len_mod16 >= kBlockSize) return reply(kStatusBadLength);
    const std::size_t want = r.len_mod16 == 0 ? kBlockSize : r.len_mod16;
    std::size_t first = 0, size = 0;
    if (const uint8_t s = locate(r, want, first, size); s != kStatusOk) return reply(s);
    if (const uint8_t s = authenticate(r.block, r.key_mode, r.key); s != kStatusOk) return reply(s);
    std::vector<uint8_t> data(card.begin() + first, card.begin() + first + size);
    // Key A never reads back: blank it wherever a trailer's first 6 bytes
    // fall into the range.
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t at = first + i;
        if (is_trailer(at / kBlockSize) && at % kBlockSize < kKeySize) data[i] = 0;
    }
    return reply(kStatusOk, std::move(data));
}

Answer ReaderModel::write_card(const uint8_t* p, std::size_t len) {
    if (len < request::kCardHeader) return reply(kStatusBadLength);
    if (!card_present) return reply(kStatusNoCard);
    const CardRequest r = parse_head(p);
    const std::size_t n = len - request::kCardHeader;
    if (key_offset(r.key_mode) < 0) return reply(kStatusBadKeyMode);
    if (n % kBlockSize != r.len_mod16) return reply(kStatusBadLength);
    std::size_t first = 0, size = 0;
    if (const uint8_t s = locate(r, n, first, size); s != kStatusOk) return reply(s);
    if (size != n) return reply(kStatusBadLength);
    // The manufacturer block is read-only on real cards.
    if (r.block == 0) return reply(kStatusBadAddress);
    if (const uint8_t s = authenticate(r.block, r.key_mode, r.key); s != kStatusOk) return reply(s);
    std::copy(p + request::kCardHeader, p + len, card.begin() + first);
    return reply(kStatusOk);
}

Answer ReaderModel::change_key(const uint8_t* p, std::size_t len) {
    if (len != 3 + 2 * kKeySize) return reply(kStatusBadLength);
    if (!card_present) return reply(kStatusNoCard);
    const std::size_t block = static_cast<std::size_t>(p[0]) * 256 + p[1];
    const uint8_t mode = p[2];
    if (block >= kBlocks) return reply(kStatusBadAddress);
    const int off = key_offset(mode);
    if (off < 0) return reply(kStatusBadKeyMode);
    if (const uint8_t s = authenticate(block, mode, p + 3); s != kStatusOk) return reply(s);
    const Key fresh = unmask(p + 3 + kKeySize);
    std::copy(fresh.begin(), fresh.end(), card.begin() + trailer_of(block) * kBlockSize + off);
    return reply(kStatusOk);
}

}  // namespace pkm::sim
