// A 1K card as a file knows it: the 1024 bytes, which blocks were read, the
// card's identity bytes and the keys of each sector, where the file says
// them. Every dump and key file format is read into and written from this.
//
// The image is kept in one settled form, so that two files holding the same
// facts give equal images:
//   - a block that was not read is all zeros;
//   - in a trailer that was read, bytes 0..5 hold key A when it is known and
//     zeros when not, bytes 10..15 likewise key B;
//   - the identity bytes are filled from block 0 where the file gives none;
//   - a key may be known for a sector whose trailer was not read (a key
//     file, or a JSON dump's key list).
#ifndef PKM_TOOLS_FORMATS_CARD_IMAGE_H
#define PKM_TOOLS_FORMATS_CARD_IMAGE_H

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/common/hex.h"
#include "card/layout.h"

namespace pkm::tools::formats {

struct SectorKeys {
    std::optional<Key> a, b;
    bool operator==(const SectorKeys& o) const { return a == o.a && b == o.b; }
};

struct CardImage {
    std::array<uint8_t, kCardSize> data{};
    std::bitset<kBlocks> read;  // bit b: block b was read
    // Identity bytes the file gives apart from block 0 (4 or 7 UID bytes).
    std::vector<uint8_t> uid;
    std::optional<uint16_t> atqa;  // as a number: 0x0004 for a 1K card
    std::optional<uint8_t> sak;
    std::array<SectorKeys, kSectors> keys;

    uint8_t* block(int b) { return data.data() + b * kBlockSize; }
    const uint8_t* block(int b) const { return data.data() + b * kBlockSize; }
    bool all_read() const { return read.all(); }
    bool none_read() const { return read.none(); }
    bool operator==(const CardImage& o) const {
        return data == o.data && read == o.read && uid == o.uid && atqa == o.atqa &&
               sak == o.sak && keys == o.keys;
    }
    bool operator!=(const CardImage& o) const { return !(*this == o); }
};

// Puts the image in its settled form (see above): unread blocks zeroed,
// known keys copied into read trailers, unknown ones zeroed there, identity
// taken from block 0 where missing.
void settle(CardImage* card);

// A card from the 1024 bytes of a raw dump, keys taken from the trailers.
// A layout without marks says a sector was not read by an all-zero
// trailer: its access bits 00 00 00 are invalid, and a card never shows a
// sector with invalid access bits, so no read produces one.
CardImage image_from_raw(const uint8_t* bytes);
// Marks the sectors whose trailer is all zeros as not read.
void unread_where_trailer_zero(CardImage* card);

// UID, ATQA and SAK as block 0 of a card with a 4-byte UID holds them (UID,
// check byte, SAK, ATQA low byte first). False when block 0 was not read or
// its check byte does not match the UID.
struct CardIdentity {
    std::vector<uint8_t> uid;
    uint16_t atqa = 0;
    uint8_t sak = 0;
};
bool identity_from_block0(const CardImage& card, CardIdentity* out);
// The identity the file gives (UID, ATQA and SAK all), else the one block 0
// gives. False when neither is there.
bool card_identity(const CardImage& card, CardIdentity* out);
// Fills uid/atqa/sak from block 0 where the file gave none.
void take_identity_from_block0(CardImage* card);

// The keys a card file offers for authenticating, in sector order, key A
// before key B, duplicates dropped. An all-zero key A is left out: it is
// what a card shows in place of the hidden key, never a key set on purpose.
std::vector<Key> keys_of(const CardImage& card);

}  // namespace pkm::tools::formats

#endif
