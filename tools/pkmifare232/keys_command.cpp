// The 'keys' command: which key A and key B open each sector of the card
// in the field.
#include <cstring>
#include <optional>

#include "card/formats/formats.h"
#include "card_in_field.h"
#include "key_search.h"
#include "tool.h"
#include "tools/common/output_file.h"

namespace pkm::tools {

namespace {

// A key as shown: its hex with --show-keys, else masked.
std::string key_text(const std::optional<Key>& k, bool show) {
    if (!k) return "------------";
    return show ? hex(k->data(), k->size(), "") : std::string("************");
}

// A key's members for --json, named `name` ("key_a"): the key (hex with
// --show-keys, else masked; null where not known), whether it is known, and
// where it came from (null where not from the list: a key B the card shows,
// being readable, is data the card gave, whatever key of the list it
// equals).
void key_members(Json& j, const char* name, const std::optional<Key>& k, const KeyList& list,
                 bool show, bool shown_by_card) {
    const std::string n = name;
    if (k)
        j.str(n, show ? hex(k->data(), k->size(), "") : std::string(2 * k->size(), '*'));
    else
        j.null(n);
    j.boolean(n + "_known", k.has_value());
    if (k && !shown_by_card)
        for (std::size_t i = 0; i < list.keys.size(); ++i)
            if (list.keys[i] == *k) {
                j.obj(n + "_origin", key_origin(list, i));
                return;
            }
    j.null(n + "_origin");
}

// A dictionary of the keys, one a line, each once.
Bytes dictionary_of(const card::CardImage& image) {
    std::string text = "# keys found by pkmifare232 keys\n";
    for (const Key& k : card::keys_of(image)) text += hex(k.data(), k.size(), "") + "\n";
    return Bytes(text.begin(), text.end());
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

static void cmd_keys(Context& ctx) {
    const std::string output = ctx.args.last("output").value_or("");
    const bool show = ctx.args.has("show-keys");
    card_size_option(ctx);
    const KeyList list = card_keys(ctx.args);
    std::string why;
    // Found out before the card is searched.
    if (!output.empty() && !check_output(output, &why)) throw Failure{kExitFile, why};
    open_port(ctx);
    const FieldCard field = card_in_field(ctx, "keys");
    card::CardImage image(field.size);
    KeyChoice last[2];
    std::vector<Json> sectors;
    int found = 0;
    ctx.say("| sec | key A        | res | key B        | res |\n");
    for (int s = 0; s < image.sectors(); ++s) {
        card::SectorKeys& k = image.keys[static_cast<std::size_t>(s)];
        uint8_t shown[kBlockSize] = {};
        k.a = find_sector_key(ctx, list, s, kKeyModeA, &last[0], "keys", shown);
        // Where key B is readable it is data, no key: the trailer shows it.
        AccessBits bits;
        const bool b_shown = k.a && decode_access_bits(shown, &bits) && card::key_b_readable(bits);
        if (b_shown)
            k.b = card::key_b_of(shown);
        else
            k.b = find_sector_key(ctx, list, s, kKeyModeB, &last[1], "keys");
        found += k.a.has_value() + k.b.has_value();
        ctx.say("| %3d | %s | %3d | %s | %3d |\n", s, key_text(k.a, show).c_str(), k.a ? 1 : 0,
                key_text(k.b, show).c_str(), k.b ? 1 : 0);
        Json j;
        j.num("sector", s);
        key_members(j, "key_a", k.a, list, show, false);
        key_members(j, "key_b", k.b, list, show, b_shown);
        sectors.push_back(j);
    }
    ctx.say("%d of %d keys found on a %s card (UID %s)\n", found, 2 * image.sectors(),
            image.geometry().name, field.uid().c_str());
    ctx.out.str("card_size", image.geometry().name)
        .str("uid", field.uid())
        .num("keys_found", found)
        .list("sectors", sectors);
    if (!output.empty()) {
        // A key dump, or a dictionary where the name says so.
        const bool dictionary =
            ends_with(output, ".dic") || ends_with(output, ".txt") || ends_with(output, ".keys");
        Bytes out;
        if (dictionary) {
            out = dictionary_of(image);
        } else if (!formats::encode_card(formats::Format::kKeys, image, &out, &why)) {
            throw Failure{kExitFile, output + ": " + why};
        }
        // Opening the output may wait for ever (a FIFO nobody reads): the
        // port is released first.
        close_port(ctx);
        if (!write_output(output, out.data(), out.size(), &why)) throw Failure{kExitFile, why};
        ctx.say("written to %s (%s)\n", output.c_str(),
                dictionary ? "a dictionary" : "a key dump, zeros where no key was found");
        ctx.out.str("output", output);
    }
    if (found < 2 * image.sectors()) ctx.partial = true;
}

std::vector<cli::Command> keys_command_rows() {
    return {
        {"keys", "Files", "", "map key A and key B of every sector of the card",
         R"(Finds, for every sector of the card in the field, the key A and the key B
that open it, from the default keys and the keys given (--key,
--key-file: dictionaries, dumps, key dumps, Flipper key caches, key
tables), and prints them as a table: sector, key A, found (1 or 0), key B,
found. A key a file states for a sector is tried there first. Where the
access bits make key B readable it is data, not a key; the table shows
what the card holds there. Keys are shown as ************ unless
--show-keys. --output FILE writes the keys found: a key dump (zeros where
none was found), or a dictionary when FILE ends in .dic, .keys or .txt,
as dump writes its FILE (see --in-place). The card's size comes from its
SAK (--card-size where it names none).
Exit 6 when a key was not found.)",
         "pkmifare232 --key-file mf_classic_dict.nfc keys\n"
         "pkmifare232 --key-file old-dump.json keys --output card-key.bin\n"
         "pkmifare232 --json keys --show-keys | jq '.sectors[].key_b'",
         options_with_keys({{"output"}, {"in-place"}, {"show-keys"}, {"card-size"}}), 0, 0, false,
         cmd_keys},
    };
}

}  // namespace pkm::tools
