#include "card/card_image.h"

#include "card/key_file.h"
#include "card/model/card_types.h"

#include <algorithm>
#include <cstring>

namespace pkm::card {

namespace {

void put_key(uint8_t* at, const std::optional<Key>& key) {
    if (key)
        std::memcpy(at, key->data(), kCardKeySize);
    else
        std::memset(at, 0, kCardKeySize);
}

std::optional<Key> stated_key(const uint8_t* at) {
    Key k;
    std::memcpy(k.data(), at, kCardKeySize);
    if (k == Key{}) return std::nullopt;  // zeros in a key's place: not known
    return k;
}
}  // namespace

void CardImage::resize(CardSize s) {
    size = s;
    data.resize(static_cast<std::size_t>(geometry().bytes));
    keys.resize(static_cast<std::size_t>(geometry().sectors));
    // The bit set does not shrink with the vectors: going from 4K to 1K, bits 64 to 255 left set
    // would upset all_read and mark blank blocks as read if the card grew again.
    for (std::size_t b = static_cast<std::size_t>(geometry().blocks); b < read.size(); ++b) read.reset(b);
}

void settle(CardImage* card) {
    for (int b = 0; b < card->blocks(); ++b)
        if (!card->read.test(static_cast<std::size_t>(b))) std::memset(card->block(b), 0, kBlockSize);
    for (int s = 0; s < card->sectors(); ++s) {
        if (!card->read.test(static_cast<std::size_t>(trailer_of(s)))) continue;
        uint8_t* t = card->block(trailer_of(s));
        put_key(key_a(t), card->keys[static_cast<std::size_t>(s)].a);
        put_key(key_b(t), card->keys[static_cast<std::size_t>(s)].b);
    }
    take_identity_from_block0(card);
    // An answer that is the size's own says nothing a card of that size
    // does not: one form for the same facts.
    const CardType& own = own_answer(card->size);
    if (card->sak == own.sak) card->sak.reset();
    if (card->atqa == own.atqa) card->atqa.reset();
}

CardImage image_from_raw(const uint8_t* bytes, CardSize size) {
    CardImage card(size);
    std::memcpy(card.data.data(), bytes, card.data.size());
    for (int b = 0; b < card.blocks(); ++b) card.read.set(static_cast<std::size_t>(b));
    // Keys must be lifted out before the last call, because its settle writes the list back into
    // the trailers and zeros any key not in it.
    for (int s = 0; s < card.sectors(); ++s) {
        const uint8_t* t = card.block(trailer_of(s));
        card.keys[static_cast<std::size_t>(s)] = {stated_key(key_a(t)), stated_key(key_b(t))};
    }
    unread_where_trailer_zero(&card);
    return card;
}

void unread_where_trailer_zero(CardImage* card) {
    for (int s = 0; s < card->sectors(); ++s) {
        // proxmark3's mark of a sector it could not read: access bytes
        // 00 00 00 00 (never valid access bits, so no read shows them), with
        // the keys it knows in their places. An all-zero trailer is the
        // case where it knows none.
        const uint8_t* t = card->block(trailer_of(s));
        if (!std::all_of(t + kAccessOffset, t + kKeyBOffset, [](uint8_t c) { return c == 0; }))
            continue;
        for (int b = first_block(s); b <= trailer_of(s); ++b)
            card->read.reset(static_cast<std::size_t>(b));
        SectorKeys& keys = card->keys[static_cast<std::size_t>(s)];
        if (keys.a && *keys.a == Key{}) keys.a.reset();
        if (keys.b && *keys.b == Key{}) keys.b.reset();
    }
    settle(card);
}

std::vector<uint8_t> raw_layout(const CardImage& card) {
    CardImage settled = card;
    settle(&settled);
    for (int s = 0; s < settled.sectors(); ++s) {
        if (settled.read.test(static_cast<std::size_t>(trailer_of(s)))) continue;
        // Not read: zero access bytes, and the keys known in their places.
        uint8_t* t = settled.block(trailer_of(s));
        put_key(key_a(t), settled.keys[static_cast<std::size_t>(s)].a);
        put_key(key_b(t), settled.keys[static_cast<std::size_t>(s)].b);
    }
    return settled.data;
}

CardSize size_for(const CardImage& card, int highest_block) {
    std::optional<uint8_t> sak = card.sak;
    CardIdentity id;
    if (!sak && identity_from_block0(card, &id)) sak = static_cast<uint8_t>(id.sak & 0x7F);
    CardSize size;
    if (sak && size_from_sak(*sak, &size) &&
        highest_block < geometry(size).blocks)
        return size;
    return highest_block < geometry(CardSize::k1K).blocks ? CardSize::k1K
                                                                          : CardSize::k4K;
}

bool identity_from_block0(const CardImage& card, CardIdentity* out) {
    if (!card.read.test(0)) return false;
    const CardTypeReply b0 = decode_card_type_reply(card.block(0));
    if (!b0.check_byte_matches()) return false;
    out->uid.assign(b0.uid, b0.uid + kUidSize);
    out->sak = b0.sak;
    out->atqa = b0.atqa;
    return true;
}

bool card_identity(const CardImage& card, CardIdentity* out) {
    CardIdentity id;
    if (!card.uid.empty())
        id.uid = card.uid;
    else if (!identity_from_block0(card, &id))
        return false;
    const CardType& own = own_answer(card.size);
    id.sak = card.sak.value_or(own.sak);
    id.atqa = card.atqa.value_or(own.atqa);
    *out = id;
    return true;
}

void take_identity_from_block0(CardImage* card) {
    CardIdentity id;
    if (!identity_from_block0(*card, &id)) return;
    if (card->uid.empty()) card->uid = id.uid;
}

std::vector<Key> keys_of(const CardImage& card) {
    std::vector<Key> keys;
    for (const SectorKeys& k : card.keys) {
        if (k.a) add_unique(&keys, *k.a);
        if (k.b) add_unique(&keys, *k.b);
    }
    return keys;
}

}  // namespace pkm::card
