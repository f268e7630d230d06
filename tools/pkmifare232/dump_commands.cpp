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
#include "card_writer.h"
#include "card/model/value_block.h"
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

// What --sectors LIST names: "0,2,5-7"; a usage error otherwise.
static std::vector<int> sectors_option(const Context& ctx, int sectors) {
    std::vector<int> out;
    const auto v = ctx.args.last("sectors");
    if (!v) {
        for (int s = 0; s < sectors; ++s) out.push_back(s);
        return out;
    }
    std::string item;
    const auto bad = [&] {
        return Usage{"--sectors wants sector numbers from 0 to " + std::to_string(sectors - 1) +
                     " and ranges (0,2,5-7), not '" + *v + "'"};
    };
    for (std::size_t pos = 0; pos <= v->size(); ++pos) {
        if (pos < v->size() && (*v)[pos] != ',') {
            item += (*v)[pos];
            continue;
        }
        const std::size_t dash = item.find('-');
        long lo, hi;
        if (!parse_int(item.substr(0, dash), 0, sectors - 1, &lo)) throw bad();
        hi = lo;
        if (dash != std::string::npos && !parse_int(item.substr(dash + 1), lo, sectors - 1, &hi))
            throw bad();
        for (long s = lo; s <= hi; ++s)
            if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(static_cast<int>(s));
        item.clear();
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The options restore and wipe share with the writer.
static void job_options(const Context& ctx, CardJob* job) {
    job->dry_run = ctx.args.has("dry-run");
    job->partial = ctx.args.has("partial");
    job->force = ctx.args.has("force");
    job->keys = card_keys(ctx.args);
}

static void cmd_restore(Context& ctx) {
    if (ctx.args.positional.size() != 1) throw Usage{"restore wants one FILE"};
    const std::string path = ctx.args.positional[0];
    CardJob job;
    job.command = "restore";
    job.source = path;
    job.target = load_card_file(ctx, path);
    job.trailers = ctx.args.has("trailers");
    job.block0 = ctx.args.has("block0");
    job_options(ctx, &job);
    const bool other_card = ctx.args.has("to-other-card");
    card_size_option(ctx);
    if (job.force)
        ctx.warn(std::string("restore --force: no checks: ") +
                 (job.trailers ? "the trailers are written as the file holds them, even where that "
                                 "locks or bricks a sector or writes a key that is not known, and "
                               : "") +
                 "the card's UID is not compared with the dump's");
    if (job.trailers && !job.force) refuse_unsafe_trailers(job.target, path);
    if (job.block0 && !job.target.read.test(0))
        throw Usage{"restore --block0: " + path + " holds no block 0 (sector 0 was not read)"};
    open_port(ctx);
    refuse_other_card(ctx, job.target, path, job.force, other_card);
    const std::vector<int> unread = formats::unread_sectors(job.target);
    if (!unread.empty())
        ctx.warn("restore: " + formats::sector_list(unread) +
                 " not in the dump (not read when it was made): left as they are");
    ctx.exit = run_card_job(ctx, job);
    ctx.out.numbers("skipped_sectors", unread);
}

static void cmd_verify(Context& ctx) {
    if (ctx.args.positional.size() != 1) throw Usage{"verify wants one FILE"};
    const std::string path = ctx.args.positional[0];
    CardJob job;
    job.command = "verify";
    job.source = path;
    job.target = load_card_file(ctx, path);
    job.trailers = true;
    job.compare_only = true;
    job.keys = card_keys(ctx.args);
    card_size_option(ctx);
    open_port(ctx);
    const FieldCard field = card_in_field(ctx, "verify");
    if (field.size != job.target.size)
        throw Failure{kExitDiffers, "verify: " + path + " is a dump of a " +
                                        job.target.geometry().name + " card, and the card in the field is a " +
                                        card::geometry(field.size).name + " card"};
    ctx.exit = run_card_job(ctx, job);
}

// Two card files compared offline, block by block, over the larger of
// their geometries; a block one of them did not read counts as differing
// only where the other did.
static void cmd_diff(Context& ctx) {
    const std::string pa = ctx.args.positional[0], pb = ctx.args.positional[1];
    const card::CardImage a = load_card_file(ctx, pa), b = load_card_file(ctx, pb);
    const bool all = ctx.args.has("all"), show = ctx.args.has("show-keys");
    const card::CardImage& big = a.blocks() >= b.blocks() ? a : b;
    if (a.size != b.size)
        ctx.say("%s is a %s card, %s a %s card\n", pa.c_str(), a.geometry().name, pb.c_str(),
                b.geometry().name);
    const auto has = [](const card::CardImage& c, int blk) {
        return blk < c.blocks() && c.read.test(static_cast<std::size_t>(blk));
    };
    const auto text = [&](const card::CardImage& c, int blk) {
        if (blk >= c.blocks()) return std::string("(not on this card)");
        if (!c.read.test(static_cast<std::size_t>(blk))) return std::string("(not read)");
        std::string t;
        for (int i = 0; i < kBlockSize; ++i)
            t += (i ? " " : "") + (is_trailer(blk) && !show && card::is_key_byte(i)
                                       ? std::string("**")
                                       : hex(c.block(blk) + i, 1));
        return t;
    };
    std::vector<Json> blocks;
    int differ = 0;
    for (int s = 0; s < big.sectors(); ++s) {
        std::vector<int> diffs;
        for (int blk = first_block(s); blk <= trailer_of(s); ++blk) {
            const bool ha = has(a, blk), hb = has(b, blk);
            if (ha != hb || (ha && std::memcmp(a.block(blk), b.block(blk), kBlockSize) != 0))
                diffs.push_back(blk);
        }
        differ += static_cast<int>(diffs.size());
        if (diffs.empty() && !all) continue;
        ctx.say("sector %d%s\n", s, diffs.empty() ? " (the same)" : "");
        for (int blk = first_block(s); blk <= trailer_of(s); ++blk) {
            const bool d = std::find(diffs.begin(), diffs.end(), blk) != diffs.end();
            if (!d && !all) continue;
            Json j;
            j.num("block", blk).num("sector", s).boolean("differs", d);
            std::string marks;
            std::vector<int> bytes;
            if (has(a, blk) && has(b, blk))
                for (int i = 0; i < kBlockSize; ++i) {
                    const bool x = a.block(blk)[i] != b.block(blk)[i];
                    marks += x ? "^^ " : "   ";
                    if (x) bytes.push_back(i);
                }
            ctx.say("  block %3d %c %s\n", blk, d ? '<' : ' ', text(a, blk).c_str());
            if (d) ctx.say("            > %s\n", text(b, blk).c_str());
            if (d && !bytes.empty()) ctx.say("              %s\n", marks.c_str());
            if (!bytes.empty()) j.numbers("bytes", bytes);
            const card::ValueBlock ba = card::decode_value_block(a.block(std::min(blk, a.blocks() - 1)));
            const card::ValueBlock bb = card::decode_value_block(b.block(std::min(blk, b.blocks() - 1)));
            const int32_t va = ba.value, vb = bb.value;
            const bool value_a = has(a, blk) && !is_trailer(blk) && blk != 0 && ba.valid();
            const bool value_b = has(b, blk) && !is_trailer(blk) && blk != 0 && bb.valid();
            if (value_a || value_b) {
                ctx.say("            value %s -> %s%s\n",
                        value_a ? std::to_string(va).c_str() : "(none)",
                        value_b ? std::to_string(vb).c_str() : "(none)",
                        value_a && value_b && va != vb
                            ? (" (" + std::string(vb > va ? "+" : "") +
                               std::to_string(static_cast<long long>(vb) - va) + ")").c_str()
                            : "");
                if (value_a) j.num("value_a", va);
                if (value_b) j.num("value_b", vb);
            }
            // The bytes as text: key bytes masked as in read, unless --show-keys.
            const auto plain = [&](const card::CardImage& c) {
                std::string t;
                for (int i = 0; i < kBlockSize; ++i)
                    t += is_trailer(blk) && !show && card::is_key_byte(i) ? std::string("00")
                                                                           : hex(c.block(blk) + i, 1);
                return t;
            };
            if (has(a, blk)) j.str("a", plain(a)); else j.null("a");
            if (has(b, blk)) j.str("b", plain(b)); else j.null("b");
            blocks.push_back(j);
        }
    }
    if (differ == 0) ctx.say("%s and %s hold the same blocks\n", pa.c_str(), pb.c_str());
    else ctx.say("%d blocks differ\n", differ);
    ctx.out.str("a", pa).str("b", pb).num("differ", differ).list("blocks", blocks);
    if (differ) ctx.exit = kExitDiffers;
}

// Factory state: data zeros, every trailer FFFFFFFFFFFF FF 07 80 69
// FFFFFFFFFFFF; block 0 is the card's own.
static void cmd_wipe(Context& ctx) {
    if (!ctx.args.positional.empty()) throw Usage{"wipe takes no FILE"};
    card_size_option(ctx);
    CardJob job;
    job.command = "wipe";
    job.source = "factory state";
    job.trailers = true;
    job_options(ctx, &job);
    job.force = false;
    open_port(ctx);
    const FieldCard field = card_in_field(ctx, "wipe");
    job.target = card::CardImage(field.size);
    const std::vector<int> chosen = sectors_option(ctx, job.target.sectors());
    const Key factory = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int s : chosen) {
        uint8_t* t = job.target.block(trailer_of(s));
        put_key_a(t, factory);
        put_key_b(t, factory);
        const uint8_t bits[] = {0xFF, 0x07, 0x80, 0x69};
        std::memcpy(access_bytes(t), bits, sizeof bits);
        job.target.keys[static_cast<std::size_t>(s)].a = factory;
        job.target.keys[static_cast<std::size_t>(s)].b = factory;
        for (int b = first_block(s); b <= trailer_of(s); ++b)
            if (b != kManufacturerBlock) job.target.read.set(static_cast<std::size_t>(b));
    }
    ctx.exit = run_card_job(ctx, job);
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
        "Writes a dump FILE (any format: " + formats::format_list(true, ", ") +
        "; --format where the name says nothing) back to the card. The card must be the one the "
        "dump was made of (the UID in its block 0); another is refused (exit 5) unless "
        "--to-other-card, the way to clone a card onto a blank one, which keeps every other check. "
        "A card of another size than the dump's is always refused, naming both. Sectors and blocks "
        "the dump could not read are skipped.\n\n"
        "First a plan: for each sector the key that opens it is found (the keys given and the "
        "default keys, and the keys the file knows for it) with the rights its access bits give, "
        "and each block is read: a block that already holds the dump's bytes is not written again, "
        "so running the same command after an interruption writes only what is left, and on a card "
        "that equals the dump writes nothing (exit 0). Each other block is written with key A or "
        "key B, or is left, and the reason is named: where some block cannot be written, nothing is "
        "(exit 7) unless --partial, which writes the others. --dry-run prints the plan and stops.\n\n"
        "The data blocks of the whole card are written first, then, with --trailers, the trailers: "
        "a run cut during the data leaves every key and access bit as it was. Every block written "
        "is read back (a trailer by logging in with its new keys and comparing its access bytes, "
        "and key B where it is readable) and compared; one that differs is written once more, and "
        "if it still differs the restore stops naming it (exit 8). A block its access bits make "
        "unreadable is reported as written, not verifiable. Ctrl-C (SIGINT) or SIGTERM finishes "
        "the block in hand and stops with exit 9, saying how far it got.\n\n"
        "Trailers are written only when every trailer in the file passes the checks of 'write'. "
        "The trailers that change (access bits, key A, key B; never their values) are listed on "
        "standard error first. A key the dump does not know (zeros in a " +
        dump_formats(" or ", formats::Marks::kSectors) +
        " dump, marked as not read in the others) is where the card hid it: the card's key stays, "
        "and each such sector is named; a key of zeros the user names (--key 000000000000, or a "
        "key file) is written as zeros, and so is one that a " +
        dump_formats(", ", formats::Marks::kBytes) +
        " file or key dump marks as read. A key that is neither known nor on the card leaves the "
        "trailer (exit 7). Block 0 is written only with --block0, for cards whose block 0 takes an "
        "ordinary write: last, and then the card's UID is read again and compared. --force skips "
        "the trailer checks and the UID comparison, and says so.");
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
        {"restore", "Files", "FILE", "write a dump file back to the card, and read it back", restore_help(),
         "pkmifare232 restore card.bin\npkmifare232 restore --trailers card.json\n"
         "pkmifare232 restore --trailers --dry-run card.json        # the plan only\n"
         "pkmifare232 restore --trailers --to-other-card card.json   # a clone",
         options_with_keys({{"trailers"},
                    {"to-other-card"},
                    {"block0", "write block 0 too, last, then compare the UID (cards whose block "
                               "0 takes an ordinary write)"},
                    {"dry-run"},
                    {"partial"},
                    {"force", "skip the safety checks: the trailers' and the card's UID (says "
                              "what it skips)"},
                    {"format"},
                    {"card-size"}}),
         1, 1, true, cmd_restore},
        {"verify", "Files", "FILE", "compare the card with a card file, without writing",
         R"(Compares the card in the field with a card file (any format), block by
block, writing nothing: data blocks as read, trailers by their access
bytes, and by logging in with the file's key A and key B (key B compared
where it is readable). Exit 0 when the card equals the file, 8 when it
differs, with the blocks that differ listed (--json "blocks").)",
         "pkmifare232 verify card.json\npkmifare232 --key-file card.bin verify card.bin",
         options_with_keys({{"format"}, {"card-size"}}), 1, 1, true, cmd_verify},
        {"diff", "Files", "A B", "compare two card files, block by block",
         R"(Compares two card files of any formats and sizes, offline, block by
block, and shows the sectors that differ (every sector with --all): each
block that differs as A's bytes (<) over B's (>), the bytes that differ
marked ^^ below; value blocks also as numbers, with the change (two dumps
taken before and after a purchase show the balance). Key bytes of
trailers are shown as ** unless --show-keys, but compared all the same.
A block one file did not read differs where the other did. Exit 0 when
the files hold the same blocks, 8 when they differ.)",
         "pkmifare232 diff before.json after.json\npkmifare232 diff --all card.bin card.mct",
         {{"all", "show the sectors that are the same too"}, {"show-keys"}, {"format"}}, 2, 2,
         false, cmd_diff},
        {"wipe", "Files", "", "return the card to factory state",
         R"(Writes every data block but block 0 as zeros and every trailer as
FF FF FF FF FF FF / FF 07 80 69 / FF FF FF FF FF FF, with --sectors only
those sectors, with the plan, read-back and skipping of restore: what is
already in factory state is not written, --dry-run shows the plan,
--partial writes what can be where some sectors cannot be opened or
written (named), and Ctrl-C finishes the block in hand.)",
         "pkmifare232 wipe --dry-run\npkmifare232 --key-file card.bin wipe\n"
         "pkmifare232 wipe --sectors 1-3,8",
         options_with_keys({{"sectors"}, {"dry-run"}, {"partial"}, {"card-size"}}), 0, 0, true, cmd_wipe},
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
