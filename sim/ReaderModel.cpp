#include "sim/ReaderModel.h"

#include <algorithm>
#include <cstring>

#include "card/model/card.h"
#include "card/model/card_types.h"
#include "protocol/frame.h"
#include "protocol/requests.h"

namespace pkm::sim {

namespace {

using namespace pkm::protocol;
using card::CardSize;
using card::KeyType;

using request::kKeyModeA;
using request::kKeyModeB;

Answer ack_only() { return Answer{}; }

Answer reply(uint8_t status, std::vector<uint8_t> data = {}) {
    Answer a;
    a.has_reply = true;
    a.status = status;
    a.data = std::move(data);
    return a;
}

// XOR with the same constant undoes itself, so this recovers the key that was masked that way.
Key unmask(const uint8_t* masked) {
    Key k{};
    for (std::size_t i = 0; i < kKeySize; ++i) k[i] = static_cast<uint8_t>(masked[i] ^ kKeyMask);
    return k;
}

bool is_trailer(std::size_t block) { return card::is_trailer(static_cast<int>(block)); }

std::size_t trailer_of(std::size_t block) {
    return static_cast<std::size_t>(card::trailer_for(static_cast<int>(block)));
}

// Key offset within the trailer for a key mode, or -1.
int key_offset(uint8_t key_mode) {
    if (key_mode == kKeyModeA) return card::kKeyAOffset;
    if (key_mode == kKeyModeB) return card::kKeyBOffset;
    return -1;
}

KeyType key_type(uint8_t key_mode) { return key_mode == kKeyModeB ? KeyType::kB : KeyType::kA; }

}  // namespace

CardMemory fresh_card(CardSize size) {
    const card::Geometry& g = card::geometry(size);
    CardMemory c(static_cast<std::size_t>(g.bytes), 0);
    // UID, check byte, then SAK and ATQA as a card of the size answers them.
    const card::CardType& own = card::own_answer(size);
    const card::CardTypeReply id{{0xDE, 0xAD, 0xBE, 0xEF}, 0xDE ^ 0xAD ^ 0xBE ^ 0xEF, own.sak, own.atqa};
    uint8_t block0[kBlockSize] = {0, 0, 0, 0, 0, 0, 0, 0,
                                  0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69};  // manufacturer data
    card::encode_card_type_reply(id, block0);
    std::memcpy(c.data(), block0, kBlockSize);
    static constexpr uint8_t kTrailer[kBlockSize] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
        0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int s = 0; s < g.sectors; ++s)
        std::memcpy(c.data() + static_cast<std::size_t>(card::trailer_of(s)) * kBlockSize,
                    kTrailer, kBlockSize);
    return c;
}

bool valid_card_memory(const CardMemory& card) {
    CardSize size;
    return card::size_from_bytes(static_cast<int>(card.size()), &size);
}

ReaderModel::ReaderModel(const Options& o)
    : card(o.card),
      sak(o.sak),
      atqa(o.atqa),
      card_present(o.card_present),
      writable_block0(o.writable_block0),
      password(o.password),
      version(o.version),
      state(o.state) {}

// Dispatches on the command code. Every case that reads the payload checks its length first, here
// or in the method it calls, so `p` is not read past `len`.
Answer ReaderModel::handle(uint8_t code, const uint8_t* p, std::size_t len) {
    switch (code) {
        case kCmdReset:
            // Ends the login only; the password and the card stay as they are.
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
            // Assigned from the comparison, so a failed logon also ends an earlier successful one.
            logged_on = unmask(p) == password;
            return reply(logged_on ? kStatusOk : kStatusWrongPassword);
        case kCmdChangePassword:
            if (len != 2 * kKeySize) return reply(kStatusBadLength);
            // The old password is the proof here: no login is needed, and the login state stays
            // unchanged.
            if (unmask(p) != password) return reply(kStatusWrongPassword);
            password = unmask(p + kKeySize);
            return reply(kStatusOk);
        case kCmdSetPassword:
            if (len != kKeySize) return reply(kStatusBadLength);
            // The request carries no old password, so a login has to come first.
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

std::size_t ReaderModel::blocks() const { return card.size() / kBlockSize; }

Answer ReaderModel::card_type(const uint8_t*, std::size_t len) {
    if (len != 1) return reply(kStatusBadLength);
    if (!card_present) return reply(kStatusNoCard);
    // The UID as block 0 holds it; the SAK and ATQA the card was given,
    // else its size's own, never block 0's bytes: hotel and access cards
    // store 88 04 00 there and answer 08, so that a clone answering block
    // 0's SAK is refused by their readers. The type byte is the SAK.
    CardSize size = CardSize::k1K;
    card::size_from_bytes(static_cast<int>(card.size()), &size);
    card::CardTypeReply id = card::decode_card_type_reply(card.data());
    id.sak = sak.value_or(card::own_answer(size).sak);
    id.atqa = atqa.value_or(card::own_answer(size).atqa);
    uint8_t info[card::kCardTypeInfoSize];
    card::encode_card_type_reply(id, info);
    return reply(kStatusOk, {id.sak, info[0], info[1], info[2], info[3], info[4], info[5], info[6], info[7]});
}

uint8_t ReaderModel::authenticate(std::size_t block, uint8_t key_mode, const uint8_t* masked_key,
                                  card::AccessBits* bits) const {
    const int off = key_offset(key_mode);
    if (off < 0) return kStatusBadKeyMode;
    const uint8_t* trailer = card.data() + trailer_of(block) * kBlockSize;
    // A sector whose access bits are invalid is blocked for good, and key B
    // opens nothing where it is readable: the card refuses the key as such.
    if (!card::decode_access_bits(trailer, bits) ||
        !card::may_authenticate(*bits, key_type(key_mode)))
        return kStatusAuthFailed;
    const Key key = unmask(masked_key);
    return std::equal(key.begin(), key.end(), trailer + off) ? kStatusOk : kStatusAuthFailed;
}

// Read and write share the request head (request::CardHeader).
namespace {
// A decoded head. `key` points into the request payload and is still masked, so it is usable only
// as long as that payload exists.
struct CardRequest {
    std::size_t block;
    uint8_t blocks, offset, len_mod16, key_mode;
    const uint8_t* key;
};

CardRequest parse_head(const uint8_t* p) {
    const request::CardHeader h = request::decode_card_header(p);
    return {h.block, h.blocks, h.offset, h.length_mod16, h.key_mode, p + request::kCardHeaderKey};
}

// Checks address, block count and range; fills first/count (bytes within the
// card image). `count` is the byte count for blocks 0 (already decided).
uint8_t locate(const CardRequest& r, std::size_t blocks, std::size_t count, std::size_t& first,
               std::size_t& size) {
    // Has to come first: the sector lookup and the byte positions below assume a block that is on
    // the card.
    if (r.block >= blocks) return kStatusBadAddress;
    if (r.blocks > 3) return kStatusBadLength;
    if (r.blocks == 0) {
        // Testing the offset first keeps the subtraction from wrapping. Offset 10 takes up to 6
        // bytes, offset 16 takes none.
        if (r.offset > kBlockSize || count > kBlockSize - r.offset) return kStatusBadLength;
        first = r.block * kBlockSize + r.offset;
        size = count;
    } else {
        // One authentication opens one sector, so the range must not pass its trailer. From block
        // 2, 2 blocks end on trailer 3 and pass; 3 blocks would end on 4 and are refused.
        if (r.block + r.blocks - 1 > trailer_of(r.block)) return kStatusBadAddress;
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
    if (const uint8_t s = locate(r, blocks(), want, first, size); s != kStatusOk) return reply(s);
    card::AccessBits bits;
    if (const uint8_t s = authenticate(r.block, r.key_mode, r.key, &bits); s != kStatusOk)
        return reply(s);
    const KeyType k = key_type(r.key_mode);
    std::vector<uint8_t> data(card.begin() + first, card.begin() + first + size);
    for (std::size_t b = first / kBlockSize; b * kBlockSize < first + size; ++b) {
        const uint8_t condition = bits.c[card::access_group(static_cast<int>(b))];
        if (is_trailer(b)) {
            // Readable always (by the key that opened it), but key A shows
            // as zeros, and key B too unless it may be read.
            uint8_t shown[kBlockSize];
            card::trailer_as_read(card.data() + b * kBlockSize, k, shown);
            for (std::size_t i = 0; i < size; ++i)
                if ((first + i) / kBlockSize == b) data[i] = shown[(first + i) % kBlockSize];
        } else if (!card::permits(bits, card::data_access(condition).read, k)) {
            return reply(kStatusNotAllowed);
        }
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
    if (const uint8_t s = locate(r, blocks(), n, first, size); s != kStatusOk) return reply(s);
    if (size != n) return reply(kStatusBadLength);
    // The manufacturer block is read-only on real cards.
    if (r.block == card::kManufacturerBlock && !writable_block0) return reply(kStatusReadOnlyBlock);
    card::AccessBits bits;
    if (const uint8_t s = authenticate(r.block, r.key_mode, r.key, &bits); s != kStatusOk)
        return reply(s);
    const KeyType k = key_type(r.key_mode);
    const uint8_t* data = p + request::kCardHeader;
    // All or nothing: every byte is checked before any is written.
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t at = first + i, b = at / kBlockSize;
        if (is_trailer(b)) {
            // Each part of the trailer has its own condition; a part that
            // may not be written may still be written with what it holds.
            if (data[i] != card[at] &&
                !card::trailer_byte_writable(bits, static_cast<int>(at % kBlockSize), k))
                return reply(kStatusNotAllowed);
        } else if (!card::permits(
                       bits,
                       card::data_access(bits.c[card::access_group(static_cast<int>(b))])
                           .write,
                       k)) {
            return reply(kStatusNotAllowed);
        }
    }
    const WriteFault fault = take_write_fault();
    if (fault == WriteFault::kTornOld) return reply(kStatusOk);
    if (fault == WriteFault::kTornGarbage) {
        // The first data block gets garbage; trailers and the rest stay.
        for (std::size_t at = first; at < first + size; at += kBlockSize)
            if (!is_trailer(at / kBlockSize)) {
                for (std::size_t i = 0; i < kBlockSize && at + i < first + size; ++i)
                    card[at + i] = static_cast<uint8_t>(0xA5 ^ (i * 29) ^ data[at - first + i]);
                break;
            }
        return reply(kStatusOk);
    }
    std::copy(data, data + size, card.begin() + first);
    if (fault == WriteFault::kRemoveCard) card_present = false;
    return reply(kStatusOk);
}

WriteFault ReaderModel::take_write_fault() {
    ++card_writes;
    if (write_fault == WriteFault::kNone) return WriteFault::kNone;
    if (writes_before_fault > 0) {
        --writes_before_fault;
        return WriteFault::kNone;
    }
    const WriteFault f = write_fault;
    write_fault = WriteFault::kNone;
    return f;
}

Answer ReaderModel::change_key(const uint8_t* p, std::size_t len) {
    if (len != 3 + 2 * kKeySize) return reply(kStatusBadLength);
    if (!card_present) return reply(kStatusNoCard);
    const std::size_t block = static_cast<std::size_t>(p[0]) * 256 + p[1];
    const uint8_t mode = p[2];
    if (block >= blocks()) return reply(kStatusBadAddress);
    const int off = key_offset(mode);
    if (off < 0) return reply(kStatusBadKeyMode);
    card::AccessBits bits;
    if (const uint8_t s = authenticate(block, mode, p + 3, &bits); s != kStatusOk) return reply(s);
    // The key being changed must be writable by itself (it is the one that
    // authenticated).
    const card::TrailerAccess t = card::trailer_access(bits.c[3]);
    if (!card::permits(bits, mode == kKeyModeA ? t.key_a_write : t.key_b_write, key_type(mode)))
        return reply(kStatusNotAllowed);
    const WriteFault fault = take_write_fault();
    if (fault == WriteFault::kTornOld || fault == WriteFault::kTornGarbage) return reply(kStatusOk);
    const Key fresh = unmask(p + 3 + kKeySize);
    std::copy(fresh.begin(), fresh.end(), card.begin() + trailer_of(block) * kBlockSize + off);
    if (fault == WriteFault::kRemoveCard) card_present = false;
    return reply(kStatusOk);
}

}  // namespace pkm::sim
