// The card in front of the reader, as the commands that work on a whole
// card take it: its UID and its size.
#ifndef PKM_TOOLS_PKMIFARE232_CARD_IN_FIELD_H
#define PKM_TOOLS_PKMIFARE232_CARD_IN_FIELD_H

#include <optional>
#include <string>

#include "tool.h"

namespace pkm::tools {

// The card in front of the reader: its UID as the card-type reply gives
// it, and its size, from its SAK or --card-size (an unknown SAK without it
// fails, saying so).
struct FieldCard {
    uint8_t info[8] = {};
    card::CardSize size = card::CardSize::k1K;
    std::string uid() const { return hex(info, card::kUidSize, ""); }
};
FieldCard card_in_field(Context& ctx, const std::string& command);
// --card-size, checked (a usage error for another value).
std::optional<card::CardSize> card_size_option(const Context& ctx);

}  // namespace pkm::tools

#endif
