// Whole cards: dump, restore and convert.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "card/formats/formats.h"
#include "card/model/card_types.h"
#include "tools/common/output_file.h"
#include "card_in_field.h"
#include "key_search.h"
#include "tool.h"
#include "card/model/card.h"
#include "protocol/result.h"

namespace pkm::tools {

namespace {

class Progress {
public:
    explicit Progress(const char* what) : what_(what), on_(isatty(STDERR_FILENO)) {}
    void show(int done, int total) {
        if (!on_) return;
        const int width = 32, fill = done * width / total;
        std::fprintf(stderr, "\r%s [%s%s] %d/%d sectors", what_, std::string(fill, '#').c_str(),
                     std::string(width - fill, '.').c_str(), done, total);
        std::fflush(stderr);
    }
    ~Progress() {
        if (on_) std::fputs("\r\033[K", stderr);
    }

private:
    const char* what_;
    bool on_;
};

// --format NAME, else the file name's ending, else raw.
formats::Format format_for(const Context& ctx, const std::string& path) {
    if (const auto name = ctx.args.last("format")) {
        if (const auto f = formats::format_by_name(*name)) return *f;
        throw Usage{"--format wants " + formats::format_names() + ", not '" + *name + "'"};
    }
    return formats::output_format(path);
}

// A card file of any format; --format where the name and contents say
// nothing (or say wrong).
card::CardImage load_card_file(const Context& ctx, const std::string& path) {
    std::optional<formats::Format> forced;
    if (const auto name = ctx.args.last("format")) {
        forced = formats::format_by_name(*name);
        if (!forced) throw Usage{"--format wants " + formats::format_names() + ", not '" + *name + "'"};
    }
    card::CardImage card;
    formats::Format f;
    std::string why;
    if (!formats::read_card_file(path, forced, &card, &f, &why))
        throw Failure{kExitFile, why};
    return card;
}

// Writes `card` to `path` in format `f`, saying first what the format
// cannot keep.
void save_card_file(const Context& ctx, const std::string& path, formats::Format f,
                     const card::CardImage& card) {
    Bytes out;
    std::string why;
    if (!formats::encode_card(f, card, &out, &why)) throw Failure{kExitFile, path + ": " + why};
    for (const std::string& lost : formats::not_kept(f, card))
        ctx.warn(path + " (" + formats::format_info(f).name + "): " + lost);
    if (!write_output(path, out.data(), out.size(), &why)) throw Failure{kExitFile, why};
}

// FILE "-": the card file goes to standard output, and text to standard
// error. Not with --json, which standard output carries; not binary bytes
// onto a terminal.
void data_to_stdout(Context& ctx, formats::Format f) {
    const std::string what = ctx.command + " -";
    if (ctx.json) throw Usage{what + " writes the card file to standard output: --json cannot"};
    if (isatty(STDOUT_FILENO) && formats::format_info(f).binary)
        throw Usage{what + " writes binary bytes: send standard output to a file or a pipe"};
    ctx.stdout_is_data = true;
}

// What a dump file of format `f` holds for blocks that were not read.
std::string unread_blocks_in(formats::Format f) {
    const char* unread = formats::format_info(f).unread_blocks;
    return unread ? unread : "left out";
}

}  // namespace

// Where a dump goes: the file given, or one named after the card (its UID),
// so that dumps of several cards do not meet. Naming it opens the port and
// asks for the card, into *field.
static std::string dump_path(Context& ctx, FieldCard* field) {
    std::string path = ctx.args.positional.empty() ? "" : ctx.args.positional[0];
    if (!path.empty()) return path;
    open_port(ctx);
    *field = card_in_field(ctx, "dump");
    const formats::Format f = format_for(ctx, "");
    path = "card-" + field->uid() + formats::format_info(f).extensions;
    path.resize(path.find(' ') == std::string::npos ? path.size() : path.find(' '));
    return path;
}

// Reads sector `s` into `sector` with the first key that opens it. False
// (and the reader's refusal in *refusal) when no key does; a failure no key
// could help ends the dump.
static bool read_sector(Context& ctx, int s, const std::vector<Key>& keys,
                        const std::vector<int>& modes, KeyChoice* choice, uint8_t* sector,
                        uint8_t* refusal) {
    // The data blocks, then the trailer: a request holds at most 3 blocks.
    std::vector<std::array<int, 2>> parts;
    for (int b = first_block(s); b < trailer_of(s); b += 3)
        parts.push_back({b, std::min(3, trailer_of(s) - b)});
    parts.push_back({trailer_of(s), 1});
    for (const auto& part : parts) {
        uint8_t data[96] = {};
        int32_t got = 0;
        const uint8_t r = try_keys(
            keys, modes, choice,
            [&](const Key& k, int m) {
                got = part[1] * kBlockSize;
                return call_read(ctx, part[0], part[1], 0, m, k, &got, data);
            },
            "sector " + std::to_string(s));
        if (r != 0 && key_could_help(r)) {
            *refusal = r;
            return false;
        }
        if (r)
            fail_result(r, "dump: sector " + std::to_string(s) + tried(r, keys, modes) +
                               ", nothing written");
        if (got < part[1] * kBlockSize)
            throw Failure{kExitBadAnswer, "dump: sector " + std::to_string(s) +
                                              ": short read; nothing written"};
        std::memcpy(sector + (part[0] - first_block(s)) * kBlockSize, data,
                    static_cast<std::size_t>(part[1] * kBlockSize));
    }
    return true;
}

// Cards hide key A (and key B unless it is readable): the image gets back
// the key that opened sector `s`, and the other one, found among the keys
// given, so that the dump holds both. A key the card hid and no search
// found stays unknown: zeros in a raw dump, marked as not read where the
// format can.
static void put_back_keys(Context& ctx, card::CardImage* image, int s, const KeyList& key_list,
                          const KeyChoice& opened, KeyChoice other[2]) {
    const uint8_t* t = image->block(trailer_of(s));
    AccessBits bits;
    const bool b_shown = decode_access_bits(t, &bits) && card::key_b_readable(bits);
    card::SectorKeys& known = image->keys[static_cast<std::size_t>(s)];
    (opened.mode == kKeyModeA ? known.a : known.b) = key_list.keys[opened.index];
    if (b_shown) known.b = key_b_of(t);
    if (!known.a) known.a = find_sector_key(ctx, key_list, s, kKeyModeA, &other[0], "dump");
    if (!known.b) known.b = find_sector_key(ctx, key_list, s, kKeyModeB, &other[1], "dump");
}

// What the dump did, in text and --json; a dump with sectors unread is
// partial.
static void report_dump(Context& ctx, const std::string& path, formats::Format format,
                        const card::CardImage& image, const std::vector<Json>& sectors,
                        const std::vector<int>& unread, uint8_t last_refusal,
                        const std::vector<Key>& keys, const std::vector<int>& modes) {
    const int sector_count = image.sectors();
    ctx.out.str("file", path).str("format", formats::format_info(format).name).list("sectors", sectors);
    ctx.out.numbers("unread_sectors", unread);
    ctx.out.str("card_size", image.geometry().name);
    if (unread.empty()) {
        ctx.say("dumped %d blocks (%d sectors, a %s card) to %s\n", image.blocks(), sector_count,
                image.geometry().name, path.c_str());
        return;
    }
    std::string list;
    for (int u : unread) list += (list.empty() ? "" : ", ") + std::to_string(u);
    ctx.warn("dump: no key opens sector" + std::string(unread.size() > 1 ? "s " : " ") + list +
             tried(last_refusal, keys, modes) + "; " + path +
             " holds the other sectors, the unread blocks " + unread_blocks_in(format));
    ctx.say("dumped %d of %d sectors to %s (unread: %s)\n",
            sector_count - static_cast<int>(unread.size()), sector_count, path.c_str(),
            list.c_str());
    ctx.partial = true;
}

static void cmd_dump(Context& ctx) {
    if (!ctx.args.positional.empty() && ctx.args.positional[0] == "-")
        data_to_stdout(ctx, format_for(ctx, "-"));
    const KeyList key_list = card_keys(ctx.args);
    const std::vector<Key>& keys = key_list.keys;
    const std::vector<int> modes = key_modes(ctx.args, "AB");
    card_size_option(ctx);  // a malformed value before the port is opened
    FieldCard field;
    const std::string path = dump_path(ctx, &field);
    const formats::Format format = format_for(ctx, path);
    // Found out now, not after reading the whole card.
    std::string why;
    if (!check_output(path, &why)) throw Failure{kExitFile, why};
    if (!ctx.open) {
        open_port(ctx);
        field = card_in_field(ctx, "dump");
    }
    card::CardImage image(field.size);
    // The SAK and ATQA the card answered, which block 0 need not hold.
    const CardTypeReply answered = decode_card_type_reply(field.info);
    image.sak = answered.sak;
    image.atqa = answered.atqa;
    const int sector_count = image.sectors();
    std::vector<Json> sectors;
    std::vector<int> unread;
    uint8_t last_refusal = 0;
    KeyChoice choice, other[2];
    {
        Progress progress("dumping");
        for (int s = 0; s < sector_count; ++s) {
            progress.show(s, sector_count);
            // The key a file states for this sector goes first; else the
            // one that opened the last sector.
            for (int mode : modes)
                if (const std::optional<Key> k = key_list.stated_for(s, mode)) {
                    const auto at = std::find(keys.begin(), keys.end(), *k);
                    choice = KeyChoice{static_cast<std::size_t>(at - keys.begin()), *k, mode, true};
                    break;
                }
            uint8_t sector[card::kLargeSectorBlocks * kBlockSize] = {};
            if (!read_sector(ctx, s, keys, modes, &choice, sector, &last_refusal)) {
                unread.push_back(s);  // no key opens it: on with the others
                continue;
            }
            std::memcpy(image.block(first_block(s)), sector,
                        static_cast<std::size_t>(card::blocks_in_sector(s) * kBlockSize));
            for (int b = first_block(s); b <= trailer_of(s); ++b)
                image.read.set(static_cast<std::size_t>(b));
            put_back_keys(ctx, &image, s, key_list, choice, other);
            const card::SectorKeys& known = image.keys[static_cast<std::size_t>(s)];
            sectors.push_back(Json()
                                  .num("sector", s)
                                  .str("key_type", mode_name(choice.mode))
                                  .obj("origin", key_origin(key_list, choice.index))
                                  .boolean("key_a_known", known.a.has_value())
                                  .boolean("key_b_known", known.b.has_value()));
        }
        progress.show(sector_count, sector_count);
    }
    if (unread.size() == static_cast<std::size_t>(sector_count))
        fail_result(last_refusal, "dump: no sector" + tried(last_refusal, keys, modes) +
                                      ", nothing written");
    card::settle(&image);
    // Opening the output may wait for ever (a FIFO nobody reads, a device,
    // a pipe on "-"): the port is released first.
    close_port(ctx);
    save_card_file(ctx, path, format, image);
    report_dump(ctx, path, format, image, sectors, unread, last_refusal, keys, modes);
}

namespace {

// The keys to open sector `s` of a dump with: those given, then the keys
// the dump knows for it.
std::vector<Key> restore_keys(const KeyList& given, const card::CardImage& image, int s) {
    std::vector<Key> keys = given.keys;
    const card::SectorKeys& known = image.keys[static_cast<std::size_t>(s)];
    for (const std::optional<Key>& k : {known.a, known.b})
        if (k && !given.has(*k)) add_unique(&keys, *k);
    return keys;
}

// What restore will write into one sector trailer, worked out before
// anything is written.
struct TrailerPlan {
    uint8_t write[kBlockSize];  // the trailer to write
    std::optional<Key> key_a;   // the card's current key A, when known
    std::optional<Key> key_b;   // likewise key B (or its data, where readable)
    uint8_t shown[kBlockSize];  // the trailer as the card showed it
    std::vector<Key> extra;     // keys learnt here, for opening the sector
};

// Reads the card's trailer of sector `s` and settles each key of the dump's
// trailer: a key of zeros in the dump is where the card hid it, so the key
// written there is the one that opens the sector now, found among the keys
// given. Returns what is still unknown ("key B"), or "".
std::string plan_trailer(Context& ctx, const card::CardImage& image, int s, const std::vector<Key>& keys,
                         const std::vector<int>& modes, KeyChoice* choice, TrailerPlan* plan) {
        const int trailer = trailer_of(s);
    const uint8_t* dump = image.data.data() + trailer * kBlockSize;
    std::memcpy(plan->write, dump, kBlockSize);
    const auto read_trailer = [&](const Key& k, int m, uint8_t* out) {
        uint8_t data[96] = {};
        int32_t got = kBlockSize;
        const uint8_t r = call_read(ctx, trailer, 1, 0, m, k, &got, data);
        if (r == 0 && got >= kBlockSize) std::memcpy(out, data, kBlockSize);
        return r == 0 && got < kBlockSize ? static_cast<uint8_t>(protocol::kBadAnswer) : r;
    };
    const std::string name = "sector " + std::to_string(s);
    const uint8_t r = try_keys(
        keys, modes, choice, [&](const Key& k, int m) { return read_trailer(k, m, plan->shown); },
        name);
    if (r)
        fail_result(r, "restore: read the trailer of " + name + tried(r, keys, modes) +
                           "; nothing written");
    (choice->mode == kKeyModeA ? plan->key_a : plan->key_b) = keys[choice->index];
    AccessBits now{}, next{};
    const bool now_valid = decode_access_bits(plan->shown, &now);
    decode_access_bits(dump, &next);  // checked before
    if (now_valid && card::key_b_readable(now)) {
        plan->key_b = key_b_of(plan->shown);
    }
    // A key the dump does not know (zeros in a raw dump, marked as not read
    // in the others) is where the card hid it. One it states, zeros
    // included, is written as it stands.
    const card::SectorKeys& known = image.keys[static_cast<std::size_t>(s)];
    const bool zero_a = !known.a;
    const bool zero_b = !known.b && !card::key_b_readable(next);
    // Learn a key still missing by opening the sector with it.
    const auto learn = [&](int mode, std::optional<Key>* slot) {
        if (*slot) return;
        KeyChoice other;
        uint8_t scratch[kBlockSize];
        const uint8_t got = try_keys(
            keys, {mode}, &other, [&](const Key& k, int m) { return read_trailer(k, m, scratch); },
            name + " key " + mode_name(mode));
        if (got == 0) *slot = keys[other.index];
    };
    std::string unknown;
    if (zero_a) {
        learn(kKeyModeA, &plan->key_a);
        if (plan->key_a)
            put_key_a(plan->write, *plan->key_a);
        else
            unknown = "key A";
    }
    if (zero_b) {
        if (!now_valid || card::may_authenticate(now, card::KeyType::kB))
            learn(kKeyModeB, &plan->key_b);
        if (plan->key_b)
            put_key_b(plan->write, *plan->key_b);
        else
            unknown += std::string(unknown.empty() ? "" : " and ") + "key B";
    }
    for (const std::optional<Key>* k : {&plan->key_a, &plan->key_b})
        if (*k) plan->extra.push_back(**k);
    return unknown;
}

// "access bits FF 07 80 69 -> 7F 07 88 69, key B changes", or "" when the
// trailer stays as it is.
std::string trailer_change(const TrailerPlan& p, Json* j) {
    std::vector<std::string> parts;
    // The access bits and the user byte, as the card shows them.
    constexpr int kBitsAndUser = kAccessSize + 1;
    const bool bits = std::memcmp(access_bytes(p.shown), access_bytes(p.write), kBitsAndUser) != 0;
    if (bits)
        parts.push_back("access bits " + hex(access_bytes(p.shown), kBitsAndUser) + " -> " +
                        hex(access_bytes(p.write), kBitsAndUser));
    const auto key_change = [&](const char* name, const std::optional<Key>& now, const Key& next) {
        if (!now) {
            parts.push_back(std::string(name) + " set (its current value is not known)");
            return true;
        }
        if (*now == next) return false;
        parts.push_back(std::string(name) + " changes");
        return true;
    };
    const bool a = key_change("key A", p.key_a, key_a_of(p.write));
    const bool b = key_change("key B", p.key_b, key_b_of(p.write));
    j->boolean("access_bits_change", bits).boolean("key_a_change", a).boolean("key_b_change", b);
    std::string s;
    for (const std::string& part : parts) s += (s.empty() ? "" : ", ") + part;
    return s;
}

}  // namespace

// Trailers no card can take, refused before the port is opened. Keys come
// later: that needs the card.
static void refuse_unsafe_trailers(const card::CardImage& image, const std::string& path) {
    std::string bad;
    for (int s = 0; s < image.sectors(); ++s) {
        if (!image.read.test(static_cast<std::size_t>(trailer_of(s)))) continue;
        const TrailerVerdict v = check_trailer(image.block(trailer_of(s)), true);
        if (v != TrailerVerdict::kOk)
            bad += "\n  sector " + std::to_string(s) + ": " + trailer_verdict_message(v);
    }
    if (!bad.empty())
        throw Failure{kExitUnsafe, "refusing to restore the trailers of " + path +
                                       "; nothing written:" + bad + "\n  (--force writes anyway)"};
}

// The same card? Its UID is the first bytes of block 0. A card of another
// size is never the one: its sectors do not match.
static void refuse_other_card(Context& ctx, const card::CardImage& image,
                              const std::string& path, bool force, bool other_card) {
    const FieldCard field = card_in_field(ctx, "restore");
    if (field.size != image.size)
        throw Failure{kExitUnsafe, "refusing to restore " + path + ": it is a dump of a " +
                                       image.geometry().name +
                                       " card, and the card in the field is a " +
                                       card::geometry(field.size).name +
                                       " card; nothing written"};
    const std::string dump_uid = hex(image.data.data(), card::kUidSize, "");
    const std::string card_uid = field.uid();
    ctx.out.str("dump_uid", image.read.test(0) ? dump_uid : "").str("card_uid", card_uid);
    if (!force && !other_card && (!image.read.test(0) || dump_uid != card_uid))
        throw Failure{kExitUnsafe,
                      "refusing to restore " + path + ": " +
                          (image.read.test(0) ? "it is a dump of the card with UID " + dump_uid
                                                : std::string("its sector 0 was not read, so it "
                                                              "names no card")) +
                          ", and the card in the field has UID " + card_uid +
                          "; nothing written (--to-other-card restores onto this card, with "
                          "every check)"};
}

// Each trailer to write, settled against the card before anything is
// written: a key that cannot be known refuses the whole restore. Returns
// the changes, which are listed on standard error.
static std::vector<Json> plan_trailers(Context& ctx, const card::CardImage& image,
                                       const std::string& path, const KeyList& given,
                                       const std::vector<int>& modes, KeyChoice* choice,
                                       std::vector<TrailerPlan>* plans) {
    std::string unknown;
    for (int s = 0; s < image.sectors(); ++s) {
        if (!image.read.test(static_cast<std::size_t>(trailer_of(s)))) continue;
        const std::string missing = plan_trailer(ctx, image, s, restore_keys(given, image, s),
                                                 modes, choice, &(*plans)[static_cast<std::size_t>(s)]);
        if (!missing.empty())
            unknown += "\n  sector " + std::to_string(s) + " (block " +
                       std::to_string(trailer_of(s)) + "): " + missing +
                       " not known: the dump holds zeros where the card hid it, and no key "
                       "given opens the sector as that key";
    }
    if (!unknown.empty())
        throw Failure{kExitUnsafe,
                      "refusing to restore the trailers of " + path +
                          ": writing them would replace keys that cannot be known; nothing "
                          "written:" +
                          unknown + "\n  (give the keys with --key or --key-file; --force writes "
                                    "the zeros)"};
    std::vector<Json> changes;
    for (int s = 0; s < image.sectors(); ++s) {
        if (!image.read.test(static_cast<std::size_t>(trailer_of(s)))) continue;
        Json j;
        j.num("sector", s);
        const std::string change = trailer_change((*plans)[static_cast<std::size_t>(s)], &j);
        if (change.empty()) continue;
        ctx.warn("restore: sector " + std::to_string(s) + " trailer (block " +
                 std::to_string(trailer_of(s)) + ") will change: " + change);
        changes.push_back(j);
    }
    return changes;
}

// Writes the data blocks of sector `s` the dump read, in runs of at most 3
// blocks, the most a request holds (never block 0); returns how many.
static int restore_data_blocks(Context& ctx, const card::CardImage& image, int s,
                               const std::vector<Key>& keys, const std::vector<int>& modes,
                               KeyChoice* choice, int written_before) {
    int written = 0;
    for (int first = s == 0 ? 1 : first_block(s); first < trailer_of(s);) {
        if (!image.read.test(static_cast<std::size_t>(first))) {
            ++first;
            continue;
        }
        int n = 0;
        while (n < 3 && first + n < trailer_of(s) &&
               image.read.test(static_cast<std::size_t>(first + n)))
            ++n;
        const uint8_t r = try_keys(
            keys, modes, choice,
            [&](const Key& k, int m) {
                return call_write(ctx, first, n, 0, m, k, n * kBlockSize, image.block(first));
            },
            "sector " + std::to_string(s));
        if (r)
            fail_result(r, "restore: sector " + std::to_string(s) + tried(r, keys, modes) + ", " +
                               std::to_string(written_before + written) +
                               " blocks written before it");
        written += n;
        first += n;
    }
    return written;
}

static void cmd_restore(Context& ctx) {
    if (ctx.args.positional.size() != 1) throw Usage{"restore wants one FILE"};
    const std::string path = ctx.args.positional[0];
    const card::CardImage image = load_card_file(ctx, path);
    const int sector_count = image.sectors();
    const bool trailers = ctx.args.has("trailers");
    const bool force = ctx.args.has("force");
    const bool other_card = ctx.args.has("to-other-card");
    card_size_option(ctx);
    if (force)
        ctx.warn(std::string("restore --force: no checks: ") +
                 (trailers ? "the trailers are written as the file holds them, even where that "
                             "locks or bricks a sector or writes a key that is not known, and "
                           : "") +
                 "the card's UID is not compared with the dump's");
    if (trailers && !force) refuse_unsafe_trailers(image, path);
    const KeyList given = card_keys(ctx.args);
    const std::vector<int> modes = key_modes(ctx.args, "AB");
    open_port(ctx);
    refuse_other_card(ctx, image, path, force, other_card);

    std::vector<TrailerPlan> plans(static_cast<std::size_t>(sector_count));
    std::vector<Json> changes;
    KeyChoice choice;
    if (trailers && !force) changes = plan_trailers(ctx, image, path, given, modes, &choice, &plans);

    int blocks_written = 0, trailers_written = 0;
    std::vector<int> skipped;
    Progress progress("restoring");
    for (int s = 0; s < sector_count; ++s) {
        progress.show(s, sector_count);
        if (!image.read.test(static_cast<std::size_t>(trailer_of(s)))) {
            skipped.push_back(s);
            continue;
        }
        const TrailerPlan& plan = plans[static_cast<std::size_t>(s)];
        std::vector<Key> keys = restore_keys(given, image, s);
        for (const Key& k : plan.extra) add_unique(&keys, k);
        blocks_written += restore_data_blocks(ctx, image, s, keys, modes, &choice, blocks_written);
        if (trailers) {
            const uint8_t* t = !force ? plan.write : image.block(trailer_of(s));
            // The access bits may let only the other key write the trailer.
            const std::vector<int> both = {kKeyModeA, kKeyModeB};
            const uint8_t r = try_keys(keys, both, &choice, [&](const Key& k, int m) {
                return call_write(ctx, trailer_of(s), 1, 0, m, k, kBlockSize, t);
            });
            if (r)
                fail_result(r, "restore: trailer of sector " + std::to_string(s) +
                                   tried(r, keys, both));
            ++trailers_written;
        }
    }
    progress.show(sector_count, sector_count);
    if (!skipped.empty()) {
        std::string list;
        for (int k : skipped) list += (list.empty() ? "" : ", ") + std::to_string(k);
        ctx.warn("restore: sector" + std::string(skipped.size() > 1 ? "s " : " ") + list +
                 " not in the dump (not read when it was made): left as they are");
    }
    ctx.say("restored %d data blocks%s from %s (block 0 left alone)\n", blocks_written,
            trailers ? (" and " + std::to_string(trailers_written) + " trailers").c_str() : "",
            path.c_str());
    ctx.out.str("file", path)
        .num("blocks_written", blocks_written)
        .num("trailers_written", trailers_written)
        .numbers("skipped_sectors", skipped)
        .list("trailer_changes", changes);
}

static void cmd_convert(Context& ctx) {
    const std::string in = ctx.args.positional[0], out = ctx.args.positional[1];
    card::CardImage card;
    formats::Format from;
    std::string why;
    if (!formats::read_card_file(in, std::nullopt, &card, &from, &why))
        throw Failure{kExitFile, why};
    // A name of a key file is no dump format to fall back to raw for: the
    // keys are written only when asked for.
    std::string lower_out = out;
    for (char& c : lower_out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto ends = [&](const char* tail) {
        const std::string t = tail;
        return lower_out.size() > t.size() &&
               lower_out.compare(lower_out.size() - t.size(), t.size(), t) == 0;
    };
    const bool key_name = ends(".dic") || ends(".dict") || ends(".keys");
    if (ctx.args.has("key-output")) {
        if (ctx.args.has("format")) throw Usage{"give --key-output or --format, not both"};
        const bool dictionary = key_name || ends(".txt");
        Bytes bytes;
        if (dictionary) {
            std::string text = "# keys of " + in + "\n";
            for (const Key& k : card::keys_of(card)) text += hex(k.data(), k.size(), "") + "\n";
            bytes.assign(text.begin(), text.end());
        } else if (!formats::encode_card(formats::Format::kKeys, card, &bytes, &why)) {
            throw Failure{kExitFile, out + ": " + why};
        }
        if (out == "-") data_to_stdout(ctx, dictionary ? formats::Format::kMct : formats::Format::kKeys);
        if (!write_output(out, bytes.data(), bytes.size(), &why)) throw Failure{kExitFile, why};
        ctx.say("wrote the keys of %s (%s) to %s (%s)\n", in.c_str(), formats::format_info(from).name,
                out.c_str(), dictionary ? "a dictionary" : "a key dump");
        ctx.out.str("from", in)
            .str("from_format", formats::format_info(from).name)
            .str("to", out)
            .str("to_format", dictionary ? "dictionary" : "keys");
        return;
    }
    if (key_name && !ctx.args.has("format"))
        throw Usage{out + " is named as a key file, not a dump: --key-output writes the keys " + in +
                    " holds (a dictionary), --format names a dump format"};
    const formats::Format to = format_for(ctx, out);
    if (out == "-") data_to_stdout(ctx, to);
    // A partial dump stays one, and says so: a raw file shows it only by
    // its all-zero sectors.
    const std::vector<int> unread = formats::unread_sectors(card);
    if (!unread.empty() && !card.none_read() && formats::format_info(to).blocks)
        ctx.warn(in + " is a partial dump: " + formats::sector_list(unread) +
                 (unread.size() > 1 ? " were" : " was") + " not read when it was made" +
                 (formats::format_info(to).unread == formats::Marks::kSectors
                      ? std::string(", and ") + (unread.size() > 1 ? "are" : "is") +
                            " all zeros in " + out
                      : ", and " + out + " marks " + (unread.size() > 1 ? "them" : "it") +
                            " as not read"));
    save_card_file(ctx, out, to, card);
    ctx.say("converted %s (%s) to %s (%s)\n", in.c_str(), formats::format_info(from).name,
            out.c_str(), formats::format_info(to).name);
    ctx.out.str("from", in)
        .str("from_format", formats::format_info(from).name)
        .str("to", out)
        .str("to_format", formats::format_info(to).name);
}

// The whole-card commands' rows of the command table.
namespace {

// The format lists of dump's and restore's help, from the format table.
std::string dump_formats(const char* last, formats::Marks marks) {
    return formats::format_list(true, last, marks);
}

const char* dump_help() {
    static const std::string text = cli::fill(
        "Reads every block of the card (Mini 20, 1K 64, 4K 256; the size from its SAK, or "
        "--card-size), sector by sector, into FILE (default card-<UID>.bin, named after the card) "
        "in the format its name ends in, or --format: " +
        formats::format_endings(true) +
        ". Each sector is opened with the first key that works, as key A and then key B (see "
        "--key-type), a key a file states for the sector first. The card shows key A of each "
        "trailer as zeros, and key B too unless it is readable; the dump puts there both keys: the "
        "one that opened the sector, and the other one, found among the keys given, so that the "
        "file can be restored and used as a --key-file. A key that stays unknown is zeros in a " +
        dump_formats(" or ", formats::Marks::kSectors) +
        " dump, and marked as not read in the others.\n\n"
        "A sector that no key opens is left out and the dump goes on: in a " +
        dump_formats(" or ", formats::Marks::kSectors) +
        " file its blocks are zeros (access bytes 00 00 00 00 mark it), " +
        dump_formats(" and ", formats::Marks::kBytes) +
        " mark it as not read; the unread sectors are named on standard error and in --json "
        "(\"unread_sectors\"), and the exit status is 6. FILE is written to a temporary file and "
        "renamed: it is complete or untouched; a symlink is followed, a FIFO or device is written "
        "into, '-' is standard output. It holds keys: it is created readable by its owner only. An "
        "existing FILE with several hard links or of another owner is refused, unless --in-place, "
        "which writes it in place and keeps its links, owner and mode; such a write, when "
        "interrupted, leaves FILE cut short. The reader's own port and serial lines are refused. A "
        "progress bar is shown on a terminal.");
    return text.c_str();
}

const char* restore_help() {
    static const std::string text = cli::fill(
        "Writes the data blocks of a dump FILE (any format: " + formats::format_list(true, ", ") +
        "; --format where the name says nothing) back to the card, sector by sector. The card must "
        "be the one the dump was made of (the UID in its block 0); another is refused (exit 5) "
        "unless --to-other-card, the way to clone a card onto a blank one, which keeps every other "
        "check. A card of another size than the dump's is always refused, naming both. Block 0 is "
        "never written. Sectors and blocks the dump could not read are skipped. Sector trailers "
        "are written only with --trailers, after the data blocks of their sector, and only when "
        "every trailer in the file passes the checks of 'write' and every key it would write is "
        "known: a key the dump does not know (zeros in a " +
        dump_formats(" or ", formats::Marks::kSectors) +
        " dump, marked as not read in the others) is where the card hid it, so the key written "
        "there is the one that opens the sector now, found among the keys given; a key of zeros "
        "that a " +
        dump_formats(", ", formats::Marks::kBytes) +
        " file or key dump marks as read is written as it stands. A trailer whose key cannot be "
        "known is named and nothing is written (exit 5). Before writing, the trailers that change "
        "(access bits, key A, key B; never their values) are listed on standard error. --force "
        "skips these checks and the UID comparison, and says so. Each sector is opened with the "
        "first key that works: the keys given (and the default keys), then the keys the file "
        "knows for that sector.");
    return text.c_str();
}

}  // namespace

std::vector<cli::Command> dump_command_rows() {
    return {
        {"dump", "Files", "[FILE]", "read the whole card into a dump file", dump_help(),
         "pkmifare232 dump card.bin\n"
         "pkmifare232 dump                         # card-DEADBEEF.bin\n"
         "pkmifare232 dump card.json               # proxmark3 JSON\n"
         "pkmifare232 --key-file keys.txt --key-file old-card.bin dump card.mct",
         options_with_keys({{"format"}, {"card-size"}, {"in-place"}}), 0, 1, true, cmd_dump},
        {"restore", "Files", "FILE", "write a dump file back to the card", restore_help(),
         "pkmifare232 restore card.bin\npkmifare232 restore --trailers card.json\n"
         "pkmifare232 restore --trailers --to-other-card card.json   # a clone",
         options_with_keys({{"trailers"},
                            {"to-other-card"},
                            {"force", "skip the safety checks: the trailers' and the card's "
                                      "UID (says what it skips)"},
                            {"format"},
                            {"card-size"}}),
         1, 1, true, cmd_restore},
        {"convert", "Files", "IN OUT", "convert a dump or key file into another format",
         R"(Reads IN in the format its name ends in (or its contents show) and
writes OUT in the format its name ends in, or --format. What OUT's
format cannot hold (blocks or keys not read, the UID apart from block
0) is named on standard error. No reader is needed. An OUT named as a
key file (.dic, .dict, .keys) is refused: --key-output writes the keys
IN holds, a dictionary (OUT ending in .dic, .dict, .keys, .txt) or a
key dump. OUT is written as dump writes its FILE (see --in-place), and
never into the reader's own port (--port) or a serial line.)",
         "pkmifare232 convert hf-mf-DEADBEEF-dump.json card.bin\n"
         "pkmifare232 convert card.mct card.nfc\n"
         "pkmifare232 convert card.bin card-key.bin      # the keys only\n"
         "pkmifare232 convert card.json found.dic --key-output",
         {{"format", "OUT's format (default: by OUT's ending, else raw)"}, {"key-output"}, {"in-place"}},
         2, 2,
         true, cmd_convert},
    };
}

}  // namespace pkm::tools
