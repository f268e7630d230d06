// 'mad': the card's application directory (MAD1 in sector 0, MAD2 in
// sector 16 of a 4K card), from the card or from a card file; 'view' shows
// it the same way.
#include "mad_command.h"

#include <cstdio>
#include <cstring>

#include "card/formats/formats.h"
#include "card/model/mad.h"
#include "card_in_field.h"
#include "key_search.h"

namespace pkm::tools {

namespace {


std::string hex2(unsigned v, int digits) {
    char s[8];
    std::snprintf(s, sizeof s, "%0*X", digits, v);
    return s;
}

// One directory's sectors, printed and as JSON.
Json mad_json(Context& ctx, const card::Mad& mad, const char* indent) {
    ctx.say("%sMAD%d: CRC %s (matches), info byte %s, card publisher %s\n", indent, mad.version,
            hex2(mad.crc, 2).c_str(), hex2(mad.info, 2).c_str(),
            mad.publisher_sector ? ("sector " + std::to_string(mad.publisher_sector)).c_str()
                                 : "none named");
    std::vector<Json> sectors;
    for (const card::MadEntry& e : mad.entries) {
        const char* meaning = card::aid_meaning(e.aid);
        const std::string text =
            meaning ? meaning
                    : "function cluster " + hex2(e.aid >> 8, 2) + ", application " +
                          hex2(e.aid & 0xFF, 2);
        ctx.say("%s  sector %2d: %s  %s\n", indent, e.sector, hex2(e.aid, 4).c_str(), text.c_str());
        Json j;
        j.num("sector", e.sector).str("aid", hex2(e.aid, 4));
        if (meaning) j.str("meaning", meaning);
        sectors.push_back(j);
    }
    Json j;
    j.str("crc", hex2(mad.crc, 2)).str("info", hex2(mad.info, 2));
    j.num("publisher_sector", mad.publisher_sector).list("sectors", sectors);
    return j;
}

}  // namespace

std::string show_directory(Context& ctx, const DirectoryBytes& d, const char* indent, Json* out) {
    const card::MadPresence p = card::mad_presence(d.general_purpose);
    const std::string gpb = hex2(d.general_purpose, 2);
    out->str("general_purpose_byte", gpb);
    if (!p.present)
        return "sector 0's general purpose byte is " + gpb +
               ": its bit 7 (DA) is clear, so the card holds no application directory";
    out->boolean("multi_application", p.multi_application).num("version", p.version);
    if (p.version != 1 && p.version != 2)
        return "sector 0's general purpose byte is " + gpb + ": its version bits (1..0) are " +
               std::to_string(p.version) + ", which names no directory version (01 MAD1, 10 MAD2)";
    ctx.say("%sapplication directory: general purpose byte %s (MAD%d%s)\n", indent, gpb.c_str(),
            p.version, p.multi_application ? ", multi-application card" : "");
    card::Mad mad1;
    std::string why;
    if (!card::decode_mad(1, d.mad1, &mad1, &why)) return why;
    out->obj("mad1", mad_json(ctx, mad1, indent));
    if (p.version != 2) return "";
    if (!d.mad2) return d.no_mad2;
    card::Mad mad2;
    if (!card::decode_mad(2, d.mad2, &mad2, &why)) return why;
    out->obj("mad2", mad_json(ctx, mad2, indent));
    return "";
}

namespace {

// Blocks `first`..`first + 2`, with key A A0A1A2A3A4A5 first.
void read_three(Context& ctx, int first, const std::vector<Key>& keys,
                const std::vector<int>& modes, KeyChoice* choice, uint8_t* out) {
    uint8_t data[96] = {};
    int32_t got = 0;
    const uint8_t r = try_keys(keys, modes, choice, [&](const Key& k, int m) {
        got = 3 * kBlockSize;
        return call_read(ctx, first, 3, 0, m, k, &got, data);
    });
    if (r)
        fail_result(r, "mad: read sector " + std::to_string(card::sector_of(first)) +
                           tried(r, keys, modes));
    std::memcpy(out, data, 3 * kBlockSize);
}

}  // namespace

static void cmd_mad(Context& ctx) {
    uint8_t sector0[3 * kBlockSize] = {}, sector16[3 * kBlockSize] = {};
    DirectoryBytes d;
    d.mad1 = sector0;
    if (!ctx.args.positional.empty()) {
        const std::string path = ctx.args.positional[0];
        std::optional<formats::Format> forced;
        if (const auto name = ctx.args.last("format")) {
            forced = formats::format_by_name(*name);
            if (!forced)
                throw Usage{"--format wants " + formats::format_names() + ", not '" + *name + "'"};
        }
        CardImage image;
        formats::Format format;
        std::string why;
        if (!formats::read_card_file(path, forced, &image, &format, &why))
            throw Failure{kExitFile, why};
        for (int b = 1; b <= 3; ++b)
            if (!image.read.test(static_cast<std::size_t>(b)))
                throw Failure{kExitFailure, "mad: " + path + ": block " + std::to_string(b) +
                                                " of sector 0 was not read, so its directory is "
                                                "not known"};
        std::memcpy(sector0, image.block(1), sizeof sector0);
        ctx.out.str("file", path);
        if (image.size == card::CardSize::k4K) {
            bool read = true;
            for (int b = card::kMad2FirstBlock; b < card::kMad2FirstBlock + 3; ++b)
                read &= image.read.test(static_cast<std::size_t>(b));
            if (read) {
                std::memcpy(sector16, image.block(card::kMad2FirstBlock), sizeof sector16);
                d.mad2 = sector16;
            } else {
                d.no_mad2 = "MAD2: sector 16 was not read when " + path + " was made";
            }
        } else {
            d.no_mad2 = std::string("the general purpose byte names MAD2, which only a 4K card "
                                    "holds, and this is a ") +
                        image.geometry().name + " card";
        }
    } else {
        open_port(ctx);
        const FieldCard field = card_in_field(ctx, "mad");
        // The directory's own key first, then those given and the defaults.
        std::vector<Key> keys;
        Key mad_key;
        std::memcpy(mad_key.data(), card::kMadKeyA, mad_key.size());
        keys.push_back(mad_key);
        for (const Key& k : card_keys(ctx.args).keys) add_unique(&keys, k);
        const std::vector<int> modes = key_modes(ctx.args, "A");
        KeyChoice choice;
        read_three(ctx, 1, keys, modes, &choice, sector0);
        ctx.out.str("uid", field.uid()).str("card_size", card::geometry(field.size).name);
        if (card::mad_presence(sector0[2 * kBlockSize + 9]).version == 2) {
            if (field.size == card::CardSize::k4K) {
                read_three(ctx, card::kMad2FirstBlock, keys, modes, &choice, sector16);
                d.mad2 = sector16;
            } else {
                d.no_mad2 = std::string("the general purpose byte names MAD2, which only a 4K "
                                        "card holds, and this is a ") +
                            card::geometry(field.size).name + " card";
            }
        }
    }
    d.general_purpose = sector0[2 * kBlockSize + 9];
    Json dir;
    const std::string why = show_directory(ctx, d, "", &dir);
    ctx.out.obj("directory", dir);
    if (!why.empty()) throw Failure{kExitFailure, "mad: " + why};
}

std::vector<cli::Command> mad_command_rows() {
    return {
        {"mad", "Card", "[FILE]", "show the card's application directory (MAD)",
         R"(Shows the MIFARE Application Directory: which application owns which
sector. MAD1 is in sector 0 (blocks 1 and 2); a 4K card may also have
MAD2 in sector 16 (blocks 64 to 66). Read from the card in the field,
with key A A0A1A2A3A4A5 (the directory's public key) first, then the
keys given; or from the card file FILE, with no reader. The general
purpose byte (byte 9 of sector 0's trailer) must say a directory is
there, and which version; each directory's CRC must match its bytes,
or it is refused (exit 1), naming both CRCs. Each sector's application
ID is listed with its meaning where it is a well-known one: free,
defect, reserved, additional directory information, cardholder
information, not applicable, NDEF.)",
         "pkmifare232 mad\n"
         "pkmifare232 mad card.json\n"
         "pkmifare232 --json mad | jq '.directory.mad1.sectors[] | select(.aid != \"0000\")'",
         options_with_keys({{"format", "FILE's format (default: by its name, else its contents)"},
                    {"card-size"}}),
         0, 1, true, cmd_mad},
    };
}

}  // namespace pkm::tools
