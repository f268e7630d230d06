#include "card/model/card_types.h"

namespace pkm::card {

namespace {

// By ATQA and SAK. Where several rows have a SAK, the size is the same in
// each of them: the size goes by the SAK alone.
constexpr CardType kCardTypes[] = {
    {0x0004, 0x08, "MIFARE Classic 1K", true, CardSize::k1K, true},
    {0x0044, 0x08, "MIFARE Classic 1K (7-byte UID)", true, CardSize::k1K, false},
    {0x0002, 0x18, "MIFARE Classic 4K", true, CardSize::k4K, true},
    {0x0042, 0x18, "MIFARE Classic 4K (7-byte UID)", true, CardSize::k4K, false},
    {0x0004, 0x09, "MIFARE Mini", true, CardSize::kMini, true},
    {0, 0x88, "MIFARE Classic 1K (Infineon)", true, CardSize::k1K, false},
    {0, 0x28, "MIFARE Classic 1K behind a second (ISO 14443-4) interface: a dual-interface card "
              "or a phone",
     true, CardSize::k1K, false},
    {0, 0x38, "MIFARE Classic 4K behind a second (ISO 14443-4) interface: a dual-interface card "
              "or a phone",
     true, CardSize::k4K, false},
    // Stored in block 0 of some 4K cards, which answer 18; as an answer it
    // is another maker's smart card.
    {0, 0x98, "not a MIFARE Classic answer (another maker's smart card)", false, CardSize::k1K,
     false},
    {0x0044, 0x00, "MIFARE Ultralight or NTAG", false, CardSize::k1K, false},
    {0x0344, 0x20, "MIFARE DESFire", false, CardSize::k1K, false},
    {0, 0x10, "MIFARE Plus 2K (security level 2)", false, CardSize::k1K, false},
    {0, 0x11, "MIFARE Plus 4K (security level 2)", false, CardSize::k1K, false},
    {0, 0x20, "ISO 14443-4 card (MIFARE Plus, DESFire or a smart card)", false, CardSize::k1K,
     false},
};

}  // namespace

CardTypeReply decode_card_type_reply(const uint8_t* info) {
    CardTypeReply r{};
    for (int i = 0; i < kUidSize; ++i) r.uid[i] = info[i];
    r.check_byte = info[4];
    r.sak = info[5];
    r.atqa = static_cast<uint16_t>(info[7] << 8 | info[6]);
    return r;
}

void encode_card_type_reply(const CardTypeReply& reply, uint8_t* info) {
    for (int i = 0; i < kUidSize; ++i) info[i] = reply.uid[i];
    info[4] = reply.check_byte;
    info[5] = reply.sak;
    info[6] = static_cast<uint8_t>(reply.atqa);
    info[7] = static_cast<uint8_t>(reply.atqa >> 8);
}

const CardType* card_type(uint16_t atqa, uint8_t sak) {
    for (const CardType& t : kCardTypes)
        if (t.sak == sak && (t.atqa == 0 || t.atqa == atqa)) return &t;
    return nullptr;
}

bool size_from_sak(uint8_t sak, CardSize* out) {
    for (const CardType& t : kCardTypes)
        if (t.sak == sak && t.sized) {
            *out = t.size;
            return true;
        }
    return false;
}

const CardType& own_answer(CardSize size) {
    for (const CardType& t : kCardTypes)
        if (t.own && t.size == size) return t;
    return kCardTypes[0];
}

}  // namespace pkm::card
