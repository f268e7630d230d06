// The card model's names (protocol/card.h) as the card module and the tools
// use them, unqualified, and the reader's key modes.
#ifndef PKM_CARD_LAYOUT_H
#define PKM_CARD_LAYOUT_H

#include "protocol/card.h"
#include "protocol/requests.h"

namespace pkm::tools {

using protocol::card::AccessBits;
using protocol::card::decode_access_bits;
using protocol::card::encode_access_bits;
using protocol::card::first_block;
using protocol::card::is_trailer;
using protocol::card::kBlocks;
using protocol::card::kBlockSize;
using protocol::card::kBlocksPerSector;
using protocol::card::kSectors;
using protocol::card::sector_of;
using protocol::card::trailer_of;
constexpr int kCardSize = protocol::card::kSize;

// The trailer layout and its accessors.
using protocol::card::access_bytes;
using protocol::card::kAccessOffset;
using protocol::card::kAccessSize;
using protocol::card::kCardKeySize;
using protocol::card::key_a;
using protocol::card::key_a_of;
using protocol::card::key_b;
using protocol::card::key_b_of;
using protocol::card::kKeyAOffset;
using protocol::card::kKeyBOffset;
using protocol::card::kUserByteOffset;
using protocol::card::put_key_a;
using protocol::card::put_key_b;
using protocol::card::user_byte;

// Key modes understood by the reader.
constexpr int kKeyModeA = protocol::request::kKeyModeA;
constexpr int kKeyModeB = protocol::request::kKeyModeB;

}  // namespace pkm::tools

#endif
