// What a card is, from what it answers on selection: the card-type reply's
// bytes (UID, check byte, SAK, ATQA), and the one table of what an ATQA and
// SAK name, whose MIFARE Classic rows also give the card's size. Block 0 of
// a card with a 4-byte UID holds the same 8 bytes first, so the decoder
// serves both.
#ifndef PKM_CARD_MODEL_CARD_TYPES_H
#define PKM_CARD_MODEL_CARD_TYPES_H

#include <cstdint>

#include "card/model/card.h"

namespace pkm::card {

// The reply's 8 info bytes (and block 0's first 8): UID (4 bytes), check
// byte (XOR of the UID bytes), SAK, ATQA low byte first.
constexpr int kCardTypeInfoSize = 8;
struct CardTypeReply {
    uint8_t uid[kUidSize];
    uint8_t check_byte;
    uint8_t sak;
    uint16_t atqa;  // as a number: 0x0004
    // The check byte matches the UID: block 0 is a manufacturer block of a
    // 4-byte UID.
    bool check_byte_matches() const {
        return (uid[0] ^ uid[1] ^ uid[2] ^ uid[3]) == check_byte;
    }
    // ATQA bits 7..6 give the UID's size: anything but 00 is a UID longer
    // than 4 bytes, of which the reply carries only the first 4.
    bool uid_complete() const { return (atqa & 0x00C0) == 0; }
};
CardTypeReply decode_card_type_reply(const uint8_t* info);
// The same 8 bytes from their parts, as block 0 holds them.
void encode_card_type_reply(const CardTypeReply& reply, uint8_t* info);

// A row of the card-type table: the ATQA (0: any) and SAK a card answers,
// what that names and, for a MIFARE Classic, its size. `own` marks the
// answer a card of that size gives by default (a factory card, an
// emulation without one of its own).
struct CardType {
    uint16_t atqa;
    uint8_t sak;
    const char* name;
    bool sized;
    CardSize size;  // where sized
    bool own;
};
// The row for an answer; nullptr for one the table does not know.
const CardType* card_type(uint16_t atqa, uint8_t sak);
// The size a SAK names; false where the SAK names no MIFARE Classic size,
// which the user must then give.
bool size_from_sak(uint8_t sak, CardSize* out);
// The answer a card of `size` gives by default (SAK 0x08, ATQA 0x0004 for
// a 1K card).
const CardType& own_answer(CardSize size);

}  // namespace pkm::card

#endif
