#include "secrets.h"

#include "card/model/card.h"
#include "frame.h"
#include "requests.h"

namespace pkm::protocol {
namespace {

constexpr std::size_t kBlockSize = card::kBlockSize;

// Card data of `count` bytes at frame offset `at`, placed on the card as the
// card request header at the start of `payload` says.
void hide_trailer_keys(const uint8_t* payload, std::size_t at, std::size_t count, FrameMask& mask) {
    const request::CardHeader head = request::decode_card_header(payload);
    // Position on the card in bytes. Block 2 with 2 whole blocks starts at 32, so data byte 16
    // falls at 48, the first byte of block 3.
    const std::size_t start = head.block * kBlockSize + (head.blocks == 0 ? head.offset : 0);
    for (std::size_t i = 0; i < count && at + i < mask.size(); ++i) {
        const int pos = static_cast<int>((start + i) % kBlockSize);
        if (card::is_trailer(static_cast<int>((start + i) / kBlockSize)) && card::is_key_byte(pos))
            mask.set(at + i);
    }
}

}  // namespace

FrameMask secret_bytes(const uint8_t* request, std::size_t reply_len) {
    const uint8_t code = request[1];
    const std::size_t n = request[2];
    const uint8_t* payload = request + 3;
    FrameMask mask;
    if (reply_len != 0) {
        // The length test ensures a complete head to decode, and the reply test keeps the
        // subtraction below from wrapping.
        if (code == kCmdReadCard && n == request::kCardHeader && reply_len > kMinReply)
            hide_trailer_keys(payload, kDataOffset, reply_len - kMinReply, mask);
        return mask;
    }
    std::size_t first = 0, count = 0;  // key bytes within the payload
    switch (code) {
        case kCmdLogon:
        case kCmdSetPassword:
            count = kKeySize;
            break;
        case kCmdChangePassword:
            count = 2 * kKeySize;
            break;
        case kCmdChangeKey:
            first = 3, count = 2 * kKeySize;
            break;
        case kCmdReadCard:
        case kCmdWriteCard:
            first = request::kCardHeaderKey, count = kKeySize;
            break;
        default:
            break;
    }
    // Stops at the announced payload length, so a short request does not get its checksum or end
    // byte marked. The 3 skips start, code and length.
    for (std::size_t i = 0; i < count && first + i < n; ++i) mask.set(3 + first + i);
    if (code == kCmdWriteCard && n > request::kCardHeader)
        hide_trailer_keys(payload, 3 + request::kCardHeader, n - request::kCardHeader, mask);
    return mask;
}

}  // namespace pkm::protocol
