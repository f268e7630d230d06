#include "card_in_field.h"

#include <cctype>
#include <cstdio>

#include "card/model/card_types.h"
#include "protocol/result.h"

namespace pkm::tools {

std::optional<card::CardSize> card_size_option(const Context& ctx) {
    const auto v = ctx.args.last("card-size");
    if (!v) return std::nullopt;
    for (card::CardSize s : card::kCardSizes) {
        std::string name = card::geometry(s).name;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (*v == name) return s;
    }
    throw Usage{"--card-size wants mini, 1k or 4k, not '" + *v + "'"};
}

FieldCard card_in_field(Context& ctx, const std::string& what) {
    FieldCard card;
    uint8_t type = 0;
    if (uint8_t r = call_card_type(ctx, 0, &type, card.info)) {
        // A reader status here is the reader's word that no card answered;
        // the library's own codes say the line failed.
        const bool reader_status = protocol::result_message(r) == nullptr;
        fail_result(r, what + (reader_status ? ": no card answered" : ": card type") +
                           (what == "dump" ? "; nothing written" : ""));
    }
    const CardTypeReply id = decode_card_type_reply(card.info);
    const uint8_t sak = id.sak;
    if (!id.uid_complete()) {
        char text[8];
        std::snprintf(text, sizeof text, "%04X", id.atqa);
        ctx.warn(what + ": the card's UID is longer than 4 bytes (ATQA " + text +
                 "); the reader gives only its first 4 (" + card.uid() + ")");
    }
    card::CardSize by_sak;
    const bool known = card::size_from_sak(sak, &by_sak);
    if (const auto given = card_size_option(ctx)) {
        if (known && *given != by_sak)
            ctx.warn(what + ": the card answers SAK " + hex(&sak, 1) + ", that of a " +
                     card::geometry(by_sak).name + " card; taken as a " +
                     card::geometry(*given).name + " card, as --card-size says");
        card.size = *given;
        return card;
    }
    if (!known) {
        const CardType* named = card_type(id.atqa, sak);
        throw Failure{kExitFailure, what + ": the card answers SAK " + hex(&sak, 1) +
                                        (named ? std::string(" (") + named->name + ")" : "") +
                                        ", which names no MIFARE Classic size; give its size "
                                        "with --card-size mini, 1k or 4k"};
    }
    card.size = by_sak;
    return card;
}

}  // namespace pkm::tools
