// The 'view' command: a card file decoded sector by sector, no reader
// needed.
#include <cstring>
#include <optional>

#include "card/model/access_text.h"
#include "card/formats/formats.h"
#include "card/model/mad.h"
#include "mad_command.h"
#include "tool.h"

namespace pkm::tools {

namespace {

// A value block: a 32-bit value, its inverse and a copy, then an address
// byte with its inverse and a copy of each.
bool value_block(const uint8_t* b, int32_t* value, uint8_t* address) {
    for (int i = 0; i < 4; ++i)
        if (b[i] != static_cast<uint8_t>(~b[4 + i]) || b[i] != b[8 + i]) return false;
    if (b[12] != b[14] || b[13] != b[15] || b[12] != static_cast<uint8_t>(~b[13])) return false;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | b[i];
    std::memcpy(value, &v, sizeof v);
    *address = b[12];
    return true;
}

}  // namespace

static void cmd_view(Context& ctx) {
    const std::string path = ctx.args.positional[0];
    const bool show = ctx.args.has("show-keys");
    std::optional<formats::Format> forced;
    if (const auto name = ctx.args.last("format")) {
        forced = formats::format_by_name(*name);
        if (!forced)
            throw Usage{"--format wants " + formats::format_names() + ", not '" + *name + "'"};
    }
    card::CardImage image;
    formats::Format format;
    std::string why;
    if (!formats::read_card_file(path, forced, &image, &format, &why))
        throw Failure{kExitFile, why};
    const card::Geometry& g = image.geometry();
    ctx.say("%s (%s): a MIFARE Classic %s card, %d sectors, %d blocks\n", path.c_str(),
            formats::format_info(format).name, g.name, g.sectors, g.blocks);
    ctx.out.str("file", path)
        .str("format", formats::format_info(format).name)
        .str("card_size", g.name);
    card::CardIdentity id;
    if (card::card_identity(image, &id)) {
        char atqa[8], sak[4];
        std::snprintf(atqa, sizeof atqa, "%04X", id.atqa);
        std::snprintf(sak, sizeof sak, "%02X", id.sak);
        // The answer the file states, else the size's own; block 0's bytes
        // are card data and said apart where they differ.
        const bool stated = image.sak.has_value();
        ctx.say("UID %s, SAK %s, ATQA %s (%s)\n", hex(id.uid).c_str(), sak, atqa,
                stated ? "as the card answered, by the file"
                       : "not in the file: a card of this size's own");
        ctx.out.str("uid", hex(id.uid, "")).str("sak", sak).str("atqa", atqa);
        ctx.out.boolean("sak_stated", stated);
        card::CardIdentity b0;
        if (card::identity_from_block0(image, &b0) && (b0.sak != id.sak || b0.atqa != id.atqa)) {
            char b0_atqa[8], b0_sak[4];
            std::snprintf(b0_atqa, sizeof b0_atqa, "%04X", b0.atqa);
            std::snprintf(b0_sak, sizeof b0_sak, "%02X", b0.sak);
            ctx.say("block 0 holds SAK %s, ATQA %s, not the answer: block 0 is card data, and "
                    "many cards store there another SAK than they answer\n",
                    b0_sak, b0_atqa);
            ctx.out.str("block0_sak", b0_sak).str("block0_atqa", b0_atqa);
        }
    } else {
        ctx.say("UID not known: block 0 was not read\n");
    }
    if (image.read.test(0)) {
        ctx.say("manufacturer block: %s\n", hex(image.block(0), kBlockSize).c_str());
        ctx.out.str("manufacturer_block", hex(image.block(0), kBlockSize, ""));
    }
    // The application directory, where sector 0 says there is one.
    if (image.read.test(1) && image.read.test(2) && image.read.test(3) &&
        card::mad_presence(card::user_byte(image.block(3))).present) {
        DirectoryBytes d;
        d.general_purpose = card::user_byte(image.block(3));
        d.mad1 = image.block(1);
        bool sector16 = image.size == card::CardSize::k4K;
        for (int b = card::kMad2FirstBlock; sector16 && b < card::kMad2FirstBlock + 3; ++b)
            sector16 = image.read.test(static_cast<std::size_t>(b));
        if (sector16)
            d.mad2 = image.block(card::kMad2FirstBlock);
        else
            d.no_mad2 = image.size == card::CardSize::k4K
                            ? "MAD2: sector 16 was not read when the file was made"
                            : std::string("the general purpose byte names MAD2, which only a 4K "
                                          "card holds, and this is a ") +
                                  g.name + " card";
        Json dir;
        const std::string why = show_directory(ctx, d, "", &dir);
        if (!why.empty()) {
            ctx.say("application directory not read: %s\n", why.c_str());
            dir.str("error", why);
        }
        ctx.out.obj("directory", dir);
    }
    std::vector<Json> sectors;
    for (int s = 0; s < g.sectors; ++s) {
        const card::SectorKeys& k = image.keys[static_cast<std::size_t>(s)];
        const int trailer = trailer_of(s);
        ctx.say("\nsector %d (blocks %d..%d): key A %s, key B %s\n", s, first_block(s), trailer,
                k.a ? (show ? hex(k.a->data(), 6, "").c_str() : "known") : "unknown",
                k.b ? (show ? hex(k.b->data(), 6, "").c_str() : "known") : "unknown");
        Json j;
        j.num("sector", s).num("first_block", first_block(s)).num("last_block", trailer);
        // A key: hex with --show-keys, else masked; null where not known.
        for (const auto& [name, key] : {std::make_pair("key_a", &k.a), std::make_pair("key_b", &k.b)}) {
            if (*key)
                j.str(name, show ? hex((*key)->data(), 6, "") : std::string(12, '*'));
            else
                j.null(name);
            j.boolean(std::string(name) + "_known", key->has_value());
        }
        AccessBits bits;
        const bool trailer_read = image.read.test(static_cast<std::size_t>(trailer));
        const uint8_t* t = image.block(trailer);
        const bool valid = trailer_read && decode_access_bits(t, &bits);
        if (!trailer_read) {
            ctx.say("  trailer not read: access conditions not known\n");
        } else if (!valid) {
            ctx.say("  access bits %s INVALID: a card blocks this sector\n", hex(t + 6, 4).c_str());
            j.str("access_bits", hex(t + 6, 4, "")).boolean("access_bits_valid", false);
        } else {
            ctx.say("  access bits %s: %s\n", hex(t + 6, 4).c_str(), describe_access(bits).c_str());
            std::vector<Json> access;
            for (const AccessLine& line : access_lines(s, bits)) {
                ctx.say("  %s (C1C2C3 %s): key A %s; key B %s\n", line.blocks().c_str(),
                        line.condition_bits().c_str(), line.key_a.c_str(), line.key_b.c_str());
                Json a;
                a.num("block", line.first_block);
                if (line.last_block != line.first_block) a.num("last_block", line.last_block);
                access.push_back(a.str("condition", line.condition_bits())
                                     .str("key_a_access", line.key_a)
                                     .str("key_b_access", line.key_b));
            }
            j.str("access_bits", hex(t + 6, 4, "")).boolean("access_bits_valid", true);
            j.list("access", access);
        }
        std::vector<Json> blocks;
        for (int b = first_block(s); b < trailer; ++b) {
            Json bj;
            bj.num("block", b);
            if (!image.read.test(static_cast<std::size_t>(b))) {
                ctx.say("  block %3d  not read\n", b);
                blocks.push_back(bj.boolean("read", false));
                continue;
            }
            bj.boolean("read", true).str("data", hex(image.block(b), kBlockSize, ""));
            int32_t value;
            uint8_t address;
            if (b != 0 && value_block(image.block(b), &value, &address)) {
                ctx.say("  block %3d  %s  value %d (inverse and copy match), address %d\n", b,
                        hex(image.block(b), kBlockSize).c_str(), value, address);
                bj.obj("value", Json().num("value", value).num("address", address));
            } else {
                ctx.say("  block %3d  %s\n", b, hex(image.block(b), kBlockSize).c_str());
            }
            blocks.push_back(bj);
        }
        j.list("blocks", blocks);
        sectors.push_back(j);
    }
    ctx.out.list("sectors", sectors);
}

std::vector<cli::Command> view_command_rows() {
    return {
        {"view", "Files", "FILE", "show what a card file holds, sector by sector (no reader)",
         R"(Decodes a card file of any format (--format where its name says
nothing), with no reader: the card's size, UID, the SAK and ATQA the
card answers (as the file states them, else its size's own; where
block 0 holds others, it says so) and its manufacturer block; the
application directory where sector 0 says there is one (as 'mad'
shows it); then for each sector whether key A and key B are
known (the keys themselves with --show-keys), the access conditions of
each block in words (as 'acl' gives them: in a 16-block sector of a 4K
card, for each group of five blocks), and each data block, a value block
decoded (its value, checked against its inverse and copy, and its
address byte).)",
         "pkmifare232 view hf-mf-DEADBEEF-dump.json\n"
         "pkmifare232 --json view card.mct | jq '.sectors[3].access'",
         {{"format", "FILE's format (default: by its name, else its contents)"}, {"show-keys"}},
         1, 1, true, cmd_view},
    };
}

}  // namespace pkm::tools
