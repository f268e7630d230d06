// A card as a file knows it: its size (Mini, 1K or 4K), its bytes, which
// blocks were read, the card's identity bytes and the keys of each sector,
// where the file says them. Every dump and key file format is read into
// and written from this.
//
// The image is kept in one settled form, so that two files holding the same
// facts give equal images:
//   - a block that was not read is all zeros;
//   - in a trailer that was read, bytes 0..5 hold key A when it is known and
//     zeros when not, bytes 10..15 likewise key B;
//   - the UID is filled from block 0 where the file gives none; the SAK and
//     ATQA are only those the file states as the card's answer, never
//     block 0's bytes, which many genuine cards hold otherwise; an answer
//     that is the size's own (08 and 0004 for a 1K card) is not kept apart;
//   - a key may be known for a sector whose trailer was not read (a key
//     file, or a JSON dump's key list).
// A key known to be 00 00 00 00 00 00 is a key (a real one, common on
// cards); a format without marks for what was read (raw, .eml) cannot say
// so, and its zeros in a key's place are a key not known.
#ifndef PKM_CARD_CARD_IMAGE_H
#define PKM_CARD_CARD_IMAGE_H

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

#include "card/model/hex.h"
#include "card/model/card.h"

namespace pkm::card {

struct SectorKeys {
    std::optional<Key> a, b;
    bool operator==(const SectorKeys& o) const { return a == o.a && b == o.b; }
};

struct CardImage {
    explicit CardImage(CardSize size = CardSize::k1K) { resize(size); }

    CardSize size = CardSize::k1K;
    std::vector<uint8_t> data;  // geometry().bytes
    std::bitset<kMaxBlocks> read;  // bit b: block b was read
    // Identity bytes the file gives apart from block 0 (4 or 7 UID bytes).
    std::vector<uint8_t> uid;
    // The ATQA and SAK the card answered, where the file states them
    // (unset: not known; a card of its size answers its size's own).
    std::optional<uint16_t> atqa;  // as a number: 0x0004 for a 1K card
    std::optional<uint8_t> sak;
    std::vector<SectorKeys> keys;  // geometry().sectors

    const Geometry& geometry() const { return card::geometry(size); }
    int sectors() const { return geometry().sectors; }
    int blocks() const { return geometry().blocks; }
    // Changes the size: blocks and keys beyond the new one are dropped.
    void resize(CardSize s);
    uint8_t* block(int b) { return data.data() + b * kBlockSize; }
    const uint8_t* block(int b) const { return data.data() + b * kBlockSize; }
    bool none_read() const { return read.none(); }
    bool operator==(const CardImage& o) const {
        return size == o.size && data == o.data && read == o.read && uid == o.uid &&
               atqa == o.atqa && sak == o.sak && keys == o.keys;
    }
    bool operator!=(const CardImage& o) const { return !(*this == o); }
};

// Puts the image in its settled form (see above): unread blocks zeroed,
// known keys copied into read trailers, unknown ones zeroed there, identity
// taken from block 0 where missing.
void settle(CardImage* card);

// A card from the bytes of a raw dump of a card of `size`, keys taken from
// the trailers (zeros there: not known). A layout without marks says a
// sector was not read by a trailer of access bytes 00 00 00 00: those
// access bits are invalid, and a card never shows a sector with invalid
// access bits, so no read produces one.
CardImage image_from_raw(const uint8_t* bytes, CardSize size = CardSize::k1K);
// Marks the sectors whose trailer holds access bytes 00 00 00 00 (bytes
// 6..9) as not read, the keys in its non-zero key bytes known: how
// proxmark3 writes a sector it could not read, an all-zero trailer being
// the case where no key is known.
void unread_where_trailer_zero(CardImage* card);
// The bytes of a layout without marks (raw, .eml): the settled blocks, and
// in the trailer of a sector not read its known keys with access bytes
// 00 00 00 00, as proxmark3 writes it, so that the keys come back.
std::vector<uint8_t> raw_layout(const CardImage& card);

// The size of the card a file describes: the one its SAK names (the answer
// the file states, else block 0's byte with bit 7 cleared: 88 is a 1K
// card's, 98 a 4K's, 89 a Mini's) when that card has block
// `highest_block`, else the smallest of 1K and 4K that has it. A Mini is
// known by its SAK alone.
CardSize size_for(const CardImage& card, int highest_block);

// UID, ATQA and SAK as block 0 of a card with a 4-byte UID holds them (UID,
// check byte, SAK, ATQA low byte first). False when block 0 was not read or
// its check byte does not match the UID.
struct CardIdentity {
    std::vector<uint8_t> uid;
    uint16_t atqa = 0;
    uint8_t sak = 0;
};
bool identity_from_block0(const CardImage& card, CardIdentity* out);
// The card as it answers selection: the UID the file gives, else block
// 0's; the ATQA and SAK the file states, else its size's own (never block
// 0's bytes). False when the UID is not known.
bool card_identity(const CardImage& card, CardIdentity* out);
// Fills the UID from block 0 where the file gave none.
void take_identity_from_block0(CardImage* card);

// The keys a card file offers for authenticating, in sector order, key A
// before key B, duplicates dropped: every key it knows.
std::vector<Key> keys_of(const CardImage& card);

}  // namespace pkm::card

#endif
