// The card model's names (protocol/card.h) as the card module and the tools
// use them, unqualified, and the reader's key modes.
#ifndef PKM_CARD_LAYOUT_H
#define PKM_CARD_LAYOUT_H

#include "protocol/card.h"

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

// Key modes understood by the reader.
constexpr int kKeyModeA = 0;
constexpr int kKeyModeB = 4;

}  // namespace pkm::tools

#endif
