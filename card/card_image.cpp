#include "card/card_image.h"

#include "card/key_file.h"

#include <algorithm>
#include <cstring>

namespace pkm::tools::formats {

namespace {

void put_key(uint8_t* at, const std::optional<Key>& key) {
    if (key)
        std::memcpy(at, key->data(), kCardKeySize);
    else
        std::memset(at, 0, kCardKeySize);
}
}  // namespace

void settle(CardImage* card) {
    for (int b = 0; b < kBlocks; ++b)
        if (!card->read.test(b)) std::memset(card->block(b), 0, kBlockSize);
    for (int s = 0; s < kSectors; ++s) {
        if (!card->read.test(trailer_of(s))) continue;
        uint8_t* t = card->block(trailer_of(s));
        put_key(key_a(t), card->keys[s].a);
        put_key(key_b(t), card->keys[s].b);
    }
    take_identity_from_block0(card);
}

CardImage image_from_raw(const uint8_t* bytes) {
    CardImage card;
    std::memcpy(card.data.data(), bytes, kCardSize);
    card.read.set();
    for (int s = 0; s < kSectors; ++s) {
        const uint8_t* t = card.block(trailer_of(s));
        card.keys[s] = {key_a_of(t), key_b_of(t)};
    }
    unread_where_trailer_zero(&card);
    return card;
}

void unread_where_trailer_zero(CardImage* card) {
    const auto zero_key = [](const std::optional<Key>& k) { return !k || *k == Key{}; };
    for (int s = 0; s < kSectors; ++s) {
        // A text reader keeps the keys apart until the image is settled, so
        // they count as much as the trailer bytes do.
        const uint8_t* t = card->block(trailer_of(s));
        const SectorKeys& keys = card->keys[static_cast<std::size_t>(s)];
        if (!std::all_of(t, t + kBlockSize, [](uint8_t c) { return c == 0; }) ||
            !zero_key(keys.a) || !zero_key(keys.b))
            continue;
        for (int b = first_block(s); b <= trailer_of(s); ++b)
            card->read.reset(static_cast<std::size_t>(b));
        card->keys[static_cast<std::size_t>(s)] = {};
    }
    settle(card);
}

bool identity_from_block0(const CardImage& card, CardIdentity* out) {
    if (!card.read.test(0)) return false;
    const uint8_t* b0 = card.block(0);
    if ((b0[0] ^ b0[1] ^ b0[2] ^ b0[3]) != b0[4]) return false;
    out->uid.assign(b0, b0 + 4);
    out->sak = b0[5];
    out->atqa = static_cast<uint16_t>(b0[7] << 8 | b0[6]);
    return true;
}

bool card_identity(const CardImage& card, CardIdentity* out) {
    if (card.uid.empty() || !card.atqa || !card.sak) return identity_from_block0(card, out);
    *out = CardIdentity{card.uid, *card.atqa, *card.sak};
    return true;
}

void take_identity_from_block0(CardImage* card) {
    CardIdentity id;
    if (!identity_from_block0(*card, &id)) return;
    if (card->uid.empty()) card->uid = id.uid;
    if (!card->atqa) card->atqa = id.atqa;
    if (!card->sak) card->sak = id.sak;
}

std::vector<Key> keys_of(const CardImage& card) {
    std::vector<Key> keys;
    for (const SectorKeys& k : card.keys) {
        if (k.a && *k.a != Key{}) add_unique(&keys, *k.a);
        if (k.b) add_unique(&keys, *k.b);
    }
    return keys;
}

}  // namespace pkm::tools::formats
