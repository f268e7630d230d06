// Which bytes of a frame a trace must not show: the keys and passwords of a
// request (masked on the line, but secrets all the same), and the keys that
// card data carries where it covers a sector trailer, in either direction.
// Trailers and their key bytes are those of the card model (card/model/card.h),
// card addresses being block numbers.
#ifndef PKM_PROTOCOL_SECRETS_H
#define PKM_PROTOCOL_SECRETS_H

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace pkm::protocol {

// Byte positions within a frame (also an overlong one).
using FrameMask = std::bitset<128>;

// For the request frame `request` itself (reply_len 0), or for its reply
// frame of reply_len bytes.
FrameMask secret_bytes(const uint8_t* request, std::size_t reply_len = 0);

}  // namespace pkm::protocol

#endif
