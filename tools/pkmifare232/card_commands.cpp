// Card commands: its type, reading and writing blocks, changing a key,
// and what the access bits allow.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "key_search.h"
#include "tool.h"
#include "card/model/access_text.h"
#include "card/model/card.h"
#include "card/model/card_types.h"
#include "card/write_safety.h"
#include "card_in_field.h"
#include "card_writer.h"
#include "tools/common/output_file.h"

namespace pkm::tools {

namespace {

// Bytes [offset, offset + n) of `block` for display: in a sector trailer the
// key bytes (0..5 and 10..15) are masked unless --show-keys. Dump files keep
// the keys; a terminal, a log or a JSON consumer gets them only on request.
struct BlockView {
    const uint8_t* data;
    int block, offset;
    std::size_t n;
    bool show_keys;

    bool hidden(std::size_t i) const {
        const std::size_t at = static_cast<std::size_t>(offset) + i;
        return !show_keys && is_trailer(block) && card::is_key_byte(static_cast<int>(at));
    }
    std::string hex_text(const char* sep = " ", std::size_t from = 0,
                         std::size_t count = SIZE_MAX) const {
        std::string s;
        for (std::size_t i = from; i < n && i - from < count; ++i) {
            if (i > from) s += sep;
            s += hidden(i) ? std::string("**") : hex(data + i, 1);
        }
        return s;
    }
    // Hex without marks, for --json: masked bytes as 00, the masks in
    // fields of their own (mask_keys).
    std::string plain_hex() const {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += hidden(i) ? std::string("00") : hex(data + i, 1);
        return s;
    }
    // "key_a": "************" for the masked bytes of each key.
    Json& mask_keys(Json& j) const {
        std::string a, b;
        for (std::size_t i = 0; i < n; ++i)
            if (hidden(i)) (static_cast<std::size_t>(offset) + i < static_cast<std::size_t>(kAccessOffset) ? a : b) += "**";
        if (!a.empty()) j.str("key_a", a);
        if (!b.empty()) j.str("key_b", b);
        return j;
    }
    std::string ascii() const {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += hidden(i)                             ? '*'
                 : (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i])
                                                       : '.';
        return s;
    }
};

// For each block of the sector the trailer `t` governs: what key A and key
// B may do. Text lines, and the same as JSON; false for invalid bits.
bool sector_access(Context& ctx, int sector, const uint8_t* t, const char* indent,
                   std::vector<Json>* out) {
    AccessBits bits;
    if (!decode_access_bits(t, &bits)) return false;
    for (const AccessLine& line : access_lines(sector, bits)) {
        ctx.say("%s%s (C1C2C3 %s): key A %s; key B %s\n", indent, line.blocks().c_str(),
                line.condition_bits().c_str(), line.key_a.c_str(), line.key_b.c_str());
        Json j;
        j.num("block", line.first_block);
        if (line.last_block != line.first_block) j.num("last_block", line.last_block);
        out->push_back(j.str("condition", line.condition_bits())
                           .str("key_a_access", line.key_a)
                           .str("key_b_access", line.key_b));
    }
    return true;
}

// A block as text; a trailer also with what its access bits allow.
void print_block(Context& ctx, const BlockView& v, Json* j) {
    const int block = v.block;
    const uint8_t* d = v.data;
    ctx.say("block %2d  %s  %s  |%s|\n", block, v.hex_text(" ", 0, 8).c_str(),
            v.hex_text(" ", 8, 8).c_str(), v.ascii().c_str());
    if (!is_trailer(block)) return;
    AccessBits bits;
    std::vector<Json> access;
    if (decode_access_bits(d, &bits)) {
        ctx.say("          sector %d trailer: key A hidden, access bits %s valid: %s\n",
                sector_of(block), hex(access_bytes(d), kAccessSize).c_str(), describe_access(bits).c_str());
        sector_access(ctx, sector_of(block), d, "          ", &access);
        j->list("access", access);
    } else {
        ctx.say("          sector %d trailer: access bits %s INVALID\n", sector_of(block),
                hex(access_bytes(d), kAccessSize).c_str());
        j->boolean("access_bits_valid", false);
    }
}

}  // namespace

static void cmd_card_type(Context& ctx) {
    const int mode = static_cast<int>(int_option(ctx.args, "mode", 0, 255, 0));
    open_port(ctx);
    uint8_t type = 0, info[8] = {};
    if (uint8_t r = call_card_type(ctx, mode, &type, info)) fail_result(r, "card type");
    const CardTypeReply id = decode_card_type_reply(info);
    const uint8_t sak = id.sak;
    const uint16_t atqa = id.atqa;
    const CardType* known = card_type(atqa, sak);
    const char* name = known ? known->name : nullptr;
    ctx.say("card type 0x%02X, info %s (UID %s)\n", type, hex(info, 8).c_str(),
            hex(info, 4).c_str());
    ctx.say("ATQA %04X, SAK %02X: %s\n", atqa, sak, name ? name : "a card this tool does not know");
    const bool long_uid = !id.uid_complete();
    if (long_uid)
        ctx.say("the card's UID is longer than 4 bytes (ATQA %04X); the reader's reply carries "
                "only the first 4, so its whole UID cannot be told from here\n",
                atqa);
    char atqa_hex[8], sak_hex[4];
    std::snprintf(atqa_hex, sizeof atqa_hex, "%04X", atqa);
    std::snprintf(sak_hex, sizeof sak_hex, "%02X", sak);
    ctx.out.num("type", type).str("info", hex(info, 8, "")).str("uid", hex(info, 4, ""));
    ctx.out.str("atqa", atqa_hex).str("sak", sak_hex);
    if (name) ctx.out.str("card", name);
    ctx.out.boolean("uid_complete", !long_uid);
}

static void cmd_read(Context& ctx) {
    const int block = block_arg(ctx, 0);
    const KeyList key_list = card_keys(ctx.args);
    const std::vector<Key>& keys = key_list.keys;
    const std::vector<int> modes = key_modes(ctx.args, "AB");
    const bool partial = ctx.args.has("offset") || ctx.args.has("length");
    const bool show_keys = ctx.args.has("show-keys");
    KeyChoice choice;
    std::vector<Json> items;

    if (partial) {
        if (ctx.args.positional.size() > 1)
            throw Usage{"give COUNT or --offset/--length, not both"};
        const int offset = static_cast<int>(int_option(ctx.args, "offset", 0, 15, 0));
        const int length =
            static_cast<int>(int_option(ctx.args, "length", 1, 16 - offset, 16 - offset));
        open_port(ctx);
        uint8_t data[96] = {};
        int32_t got = length;
        const uint8_t r = try_keys(keys, modes, &choice, [&](const Key& k, int m) {
            got = length;
            return call_read(ctx, block, 0, offset, m, k, &got, data);
        });
        if (r) fail_result(r, "read block " + std::to_string(block) + tried(r, key_list, modes));
        const std::size_t n = static_cast<std::size_t>(std::min<int32_t>(got, 90));
        const BlockView view{data, block, offset, n, show_keys};
        ctx.say("block %2d bytes %d..%d: %s\n", block, offset, offset + static_cast<int>(n) - 1,
                view.hex_text().c_str());
        ctx.out.num("block", block).num("offset", offset).str("data", view.plain_hex());
        view.mask_keys(ctx.out);
        return;
    }

    const int count =
        ctx.args.positional.size() > 1
            ? static_cast<int>(
                  int_arg(ctx.args.positional[1], "COUNT", 1, card::kMaxBlocks - block))
            : 1;
    if (ctx.args.positional.size() > 2) throw Usage{"read takes BLOCK [COUNT]"};
    open_port(ctx);
    int b = block;
    const int end = block + count;
    while (b < end) {
        // One request covers at most 3 blocks and never crosses a sector.
        const int sector_end = trailer_of(sector_of(b)) + 1;
        const int n = std::min({3, end - b, sector_end - b});
        uint8_t data[96] = {};
        int32_t got = 0;
        const uint8_t r = try_keys(keys, modes, &choice, [&](const Key& k, int m) {
            got = n * kBlockSize;
            return call_read(ctx, b, n, 0, m, k, &got, data);
        });
        if (r)
            fail_result(r, "read block " + std::to_string(b) + " of sector " +
                               std::to_string(sector_of(b)) + tried(r, key_list, modes));
        for (int i = 0; i < n; ++i) {
            const BlockView view{data + i * kBlockSize, b + i, 0, kBlockSize, show_keys};
            Json j;
            j.num("block", b + i).str("data", view.plain_hex());
            view.mask_keys(j);
            print_block(ctx, view, &j);
            items.push_back(j);
        }
        b += n;
    }
    ctx.out.list("blocks", items);
}

namespace {

// Refuses an unsafe write (write_safety.h) unless --force.
void check_write_safety(const Context& ctx, int block, int offset, const uint8_t* data, int len,
                        bool zero_key_known) {
    const std::string why = write_refusal(block, offset, data, len, zero_key_known);
    if (why.empty()) return;
    // --force writes, but says which check it skips, as restore does.
    if (ctx.args.has("force")) {
        ctx.warn(ctx.command + " --force: block " + std::to_string(block) + ": " + why +
                 ": written anyway");
        return;
    }
    // A partial access-bits write reads better with the option in the sentence.
    const bool partial = why.find("whole trailer") != std::string::npos;
    throw Failure{kExitUnsafe, why + (partial ? ", or --force" : "; --force writes anyway")};
}

}  // namespace

static void cmd_write(Context& ctx) {
    const int block = block_arg(ctx, 0);
    Bytes data;
    if (ctx.args.has("data-file")) {
        if (ctx.args.positional.size() > 1)
            throw Usage{"give the data as HEX or with --data-file, not both"};
        std::string why;
        if (!read_file(*ctx.args.last("data-file"), &data, &why)) throw Failure{kExitFile, why};
    } else {
        if (ctx.args.positional.size() != 2)
            throw Usage{"write wants BLOCK and the data in hex (or --data-file)"};
        std::string why;
        if (!parse_hex(ctx.args.positional[1], &data, &why)) throw Usage{"malformed data: " + why};
    }
    if (data.empty()) throw Usage{"no data to write"};
    const KeyList key_list = card_keys(ctx.args);
    const std::vector<Key>& keys = key_list.keys;
    const std::vector<int> modes = key_modes(ctx.args, "AB");
    const int len = static_cast<int>(data.size());
    KeyChoice choice;

    if (ctx.args.has("offset")) {
        const int offset = static_cast<int>(int_option(ctx.args, "offset", 0, 15, 0));
        if (offset + len > kBlockSize)
            throw Usage{"with --offset " + std::to_string(offset) + " at most " +
                        std::to_string(kBlockSize - offset) + " bytes fit in the block, not " +
                        std::to_string(len)};
        check_write_safety(ctx, block, offset, data.data(), len, key_list.given(Key{}));
        open_port(ctx);
        const uint8_t r = try_keys(keys, modes, &choice, [&](const Key& k, int m) {
            return call_write(ctx, block, 0, offset, m, k, len, data.data());
        });
        if (r) fail_result(r, "write block " + std::to_string(block) + tried(r, key_list, modes));
        ctx.say("wrote %d bytes at block %d byte %d\n", len, block, offset);
        ctx.out.num("block", block).num("offset", offset).num("length", len);
        return;
    }

    if (len % kBlockSize != 0)
        throw Usage{"whole-block writes take a multiple of 16 bytes, not " + std::to_string(len) +
                    " (use --offset for part of a block)"};
    const int count = len / kBlockSize;
    if (block + count > card::kMaxBlocks)
        throw Usage{std::to_string(count) + " blocks from block " + std::to_string(block) +
                    " run past block 255, the last of a 4K card"};
    for (int i = 0; i < count; ++i)
        check_write_safety(ctx, block + i, 0, data.data() + i * kBlockSize, kBlockSize,
                           key_list.given(Key{}));
    open_port(ctx);
    std::vector<int> written;
    int b = block;
    while (b < block + count) {
        const int sector_end = trailer_of(sector_of(b)) + 1;
        const int n = std::min({3, block + count - b, sector_end - b});
        const uint8_t* chunk = data.data() + (b - block) * kBlockSize;
        const uint8_t r = try_keys(keys, modes, &choice, [&](const Key& k, int m) {
            return call_write(ctx, b, n, 0, m, k, n * kBlockSize, chunk);
        });
        if (r)
            fail_result(r, "write block " + std::to_string(b) + " of sector " +
                               std::to_string(sector_of(b)) + tried(r, key_list, modes));
        for (int i = 0; i < n; ++i) written.push_back(b + i);
        b += n;
    }
    if (count > 1)
        ctx.say("wrote blocks %d..%d\n", block, block + count - 1);
    else
        ctx.say("wrote block %d\n", block);
    ctx.out.numbers("written", written);
}

static void cmd_change_key(Context& ctx) {
    const int block = block_arg(ctx, 0);
    if (ctx.args.positional.size() > 1) throw Usage{"change-key takes one BLOCK"};
    const std::vector<int> modes = key_modes(ctx.args, "A");
    if (modes.size() != 1) throw Usage{"change-key changes one key: --key-type A or B"};
    const int mode = modes[0];
    const KeyList key_list = card_keys(ctx.args);
    const std::vector<Key>& keys = key_list.keys;
    const Key new_key = single_secret(ctx.args, "new-key", "new key", nullptr, nullptr);
    const int sector = sector_of(block);
    const int trailer = trailer_of(sector);
    open_port(ctx);

    // Read the trailer with the old key: proves the key and shows the
    // access bits the sector will keep.
    KeyChoice choice;
    uint8_t t[96] = {};
    int32_t got = 0;
    uint8_t r = try_keys(keys, modes, &choice, [&](const Key& k, int m) {
        got = kBlockSize;
        return call_read(ctx, trailer, 1, 0, m, k, &got, t);
    });
    if (r)
        fail_result(r, "read the trailer of sector " + std::to_string(sector) +
                           " with the current key " + mode_name(mode) + tried(r, keys, modes));
    AccessBits bits;
    if (!decode_access_bits(t, &bits)) {
        if (!ctx.args.has("force"))
            throw Failure{kExitUnsafe,
                          "refusing to change a key of sector " + std::to_string(sector) +
                              ": its trailer's access bits are invalid; --force changes it anyway"};
    }
    const Key old_key = keys[choice.index];
    const KeyType k = mode == kKeyModeB ? KeyType::kB : KeyType::kA;
    const card::TrailerAccess ta = card::trailer_access(bits.c[3]);
    const Grant writes = mode == kKeyModeB ? ta.key_b_write : ta.key_a_write;
    if (decode_access_bits(t, &bits) && !card::permits(bits, writes, k) &&
        card::permits(bits, writes, KeyType::kB) && !ctx.args.has("force")) {
        // The reader's change-key authenticates with the key it changes; where
        // only key B may write it, the whole trailer is written with key B,
        // keeping the access bytes and the other key, and read back.
        KeyChoice last;
        const std::optional<Key> key_a = mode == kKeyModeA ? std::optional<Key>(old_key)
                                         : find_sector_key(ctx, key_list, sector, kKeyModeA, &last, "change-key");
        const std::optional<Key> key_b = mode == kKeyModeB ? std::optional<Key>(old_key)
                                         : find_sector_key(ctx, key_list, sector, kKeyModeB, &last, "change-key");
        if (!key_a || !key_b)
            throw Failure{kExitUnsafe, std::string("change-key: only key B may write key ") + mode_name(mode) +
                                           " of sector " + std::to_string(sector) +
                                           ", so the whole trailer is written, and key " +
                                           (key_a ? "B" : "A") + " is not among the keys given"};
        CardJob job;
        job.command = "change-key";
        job.source = "the new key";
        job.target = card::CardImage(sector < card::kSectors ? card::CardSize::k1K : card::CardSize::k4K);
        uint8_t* nt = job.target.block(trailer);
        std::memcpy(nt, t, kBlockSize);
        put_key_a(nt, mode == kKeyModeA ? new_key : *key_a);
        put_key_b(nt, mode == kKeyModeB ? new_key : *key_b);
        job.target.keys[static_cast<std::size_t>(sector)].a = key_a_of(nt);
        job.target.keys[static_cast<std::size_t>(sector)].b = key_b_of(nt);
        job.target.read.set(static_cast<std::size_t>(trailer));
        job.trailers = true;
        job.keys = key_list;
        ctx.warn(std::string("change-key: only key B may write key ") + mode_name(mode) + " of sector " +
                 std::to_string(sector) + ": the whole trailer is written with key B");
        ctx.exit = run_card_job(ctx, job);
        ctx.out.num("sector", sector).str("key_type", mode_name(mode));
        return;
    }
    r = call_change_key(ctx, block, mode, old_key, new_key);
    if (r)
        fail_result(r, std::string("change key ") + mode_name(mode) + " of sector " +
                           std::to_string(sector));
    ctx.say("key %s of sector %d changed (blocks %d..%d)\n", mode_name(mode), sector,
            first_block(sector), trailer);
    ctx.out.num("sector", sector).str("key_type", mode_name(mode));
}

}  // namespace pkm::tools

namespace pkm::tools {

static void cmd_acl(Context& ctx) {
    const int block = block_arg(ctx, 0);
    const int sector = ctx.args.has("sector") ? block : sector_of(block);
    if (ctx.args.has("sector") && sector >= card::kMaxSectors)
        throw Usage{"the sector number must be a number from 0 to 39, not '" +
                    ctx.args.positional[0] + "'"};
    const KeyList key_list = card_keys(ctx.args);
    const std::vector<int> modes = key_modes(ctx.args, "AB");
    open_port(ctx);
    KeyChoice choice;
    uint8_t t[96] = {};
    int32_t got = 0;
    const int trailer = trailer_of(sector);
    const uint8_t r = try_keys(key_list.keys, modes, &choice, [&](const Key& k, int m) {
        got = kBlockSize;
        return call_read(ctx, trailer, 1, 0, m, k, &got, t);
    });
    if (r)
        fail_result(r, "read the trailer of sector " + std::to_string(sector) +
                           tried(r, key_list.keys, modes));
    ctx.say("sector %d, access bits %s (block %d):\n", sector, hex(access_bytes(t), kAccessSize + 1).c_str(), trailer);
    std::vector<Json> blocks;
    ctx.out.num("sector", sector).str("access_bits", hex(access_bytes(t), kAccessSize + 1, ""));
    if (!sector_access(ctx, sector, t, "  ", &blocks)) {
        ctx.out.boolean("access_bits_valid", false);
        throw Failure{kExitFailure, "sector " + std::to_string(sector) +
                                        ": its access bits are invalid (the card blocks the sector)"};
    }
    ctx.out.boolean("access_bits_valid", true).list("access", blocks);
}

namespace {

// C1C2C3 of `group` (0..2 data, 3 trailer) from the words acl prints for
// it ("key A read, write; key B read", or a whole acl line), or from the
// bits ("100"); the trailer's condition decides what key B may do.
uint8_t condition_from_words(const std::string& text, int sector, int group, uint8_t trailer) {
    const auto norm = [](std::string t) {
        std::string out;
        if (const std::size_t at = t.find("): "); at != std::string::npos) t = t.substr(at + 3);
        for (char c : t) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (std::isspace(static_cast<unsigned char>(c))) {
                if (!out.empty() && out.back() != ' ') out += ' ';
            } else {
                out += c;
            }
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    };
    const std::string want = norm(text);
    if (want.size() == 3 && want.find_first_not_of("01") == std::string::npos)
        return static_cast<uint8_t>((want[0] - '0') << 2 | (want[1] - '0') << 1 | (want[2] - '0'));
    std::string choices;
    for (uint8_t c = 0; c < 8; ++c) {
        AccessBits bits{{0, 0, 0, trailer}};
        bits.c[group] = c;
        for (const AccessLine& line : access_lines(sector, bits)) {
            if (card::access_group(line.first_block) != group) continue;
            const std::string words = "key A " + line.key_a + "; key B " + line.key_b;
            if (norm(words) == want) return c;
            choices += "\n  " + line.condition_bits() + ": " + words;
        }
    }
    throw Usage{"no access condition of " + std::string(group == 3 ? "the trailer" : "a data block") +
                " allows '" + text + "'; these do:" + choices};
}

}  // namespace

static void cmd_access(Context& ctx) {
    const int sector = static_cast<int>(int_arg(ctx.args.positional[0], "SECTOR", 0, card::kMaxSectors - 1));
    const KeyList key_list = card_keys(ctx.args);
    const bool new_a = ctx.args.has("new-key-a") || ctx.args.has("new-key-a-file");
    const bool new_b = ctx.args.has("new-key-b") || ctx.args.has("new-key-b-file");
    const std::optional<Key> key_a_new =
        new_a ? std::optional<Key>(single_secret(ctx.args, "new-key-a", "new key A", nullptr, nullptr)) : std::nullopt;
    const std::optional<Key> key_b_new =
        new_b ? std::optional<Key>(single_secret(ctx.args, "new-key-b", "new key B", nullptr, nullptr)) : std::nullopt;
    const std::optional<std::string> record = ctx.args.last("output");
    if ((new_a || new_b) && !record)
        throw Usage{"access sets a new key: --output FILE records it first, so that a cut between "
                    "the write and its check leaves no key nobody holds"};
    open_port(ctx);
    const FieldCard field = card_in_field(ctx, "access");
    card::CardImage image(field.size);
    if (sector >= image.sectors())
        throw Usage{"sector " + std::to_string(sector) + " is not on a " + image.geometry().name + " card"};
    // The keys and bits the card has now.
    KeyChoice last;
    uint8_t shown[kBlockSize] = {};
    std::optional<Key> key_a = find_sector_key(ctx, key_list, sector, kKeyModeA, &last, "access", shown);
    AccessBits now{};
    std::optional<Key> key_b;
    if (key_a && decode_access_bits(shown, &now) && card::key_b_readable(now))
        key_b = key_b_of(shown);
    else
        key_b = find_sector_key(ctx, key_list, sector, kKeyModeB, &last, "access", key_a ? nullptr : shown);
    if (!key_a && !key_b) throw Failure{kExitStatus, "access: no key given opens sector " + std::to_string(sector)};
    AccessBits bits{};
    if (!decode_access_bits(shown, &bits)) bits = AccessBits{{0, 0, 0, 1}};
    if (const auto preset = ctx.args.last("preset")) {
        bits = *preset == "transport" ? AccessBits{{0, 0, 0, 1}}
               : *preset == "read-only" ? AccessBits{{2, 2, 2, 3}}
                                        : AccessBits{{4, 4, 4, 3}};
    }
    if (const auto w = ctx.args.last("trailer")) bits.c[3] = condition_from_words(*w, sector, 3, bits.c[3]);
    const char* names[] = {"data0", "data1", "data2"};
    for (int g = 0; g < 3; ++g)
        if (const auto w = ctx.args.last(names[g])) bits.c[g] = condition_from_words(*w, sector, g, bits.c[3]);
    uint8_t t[kBlockSize];
    std::memcpy(t, shown, kBlockSize);
    encode_access_bits(bits, t);
    if (!(key_a_new || key_a)) throw Failure{kExitUnsafe, "access: key A of sector " + std::to_string(sector) + " is not among the keys given; give it, or a new one with --new-key-a"};
    if (!(key_b_new || key_b)) throw Failure{kExitUnsafe, "access: key B of sector " + std::to_string(sector) + " is not among the keys given; give it, or a new one with --new-key-b"};
    put_key_a(t, key_a_new ? *key_a_new : *key_a);
    put_key_b(t, key_b_new ? *key_b_new : *key_b);
    ctx.say("sector %d: access bits %s\n", sector, hex(access_bytes(t), kAccessSize + 1).c_str());
    std::vector<Json> lines;
    sector_access(ctx, sector, t, "  ", &lines);
    ctx.out.num("sector", sector).str("access_bits", hex(access_bytes(t), kAccessSize + 1, "")).list("access", lines);
    const TrailerVerdict v = check_trailer(t, key_list.given(Key{}));
    if (v != TrailerVerdict::kOk) {
        if (!ctx.args.has("force"))
            throw Failure{kExitUnsafe, std::string("access: ") + trailer_verdict_message(v) + "; --force writes it anyway"};
        ctx.warn(std::string("access --force: ") + trailer_verdict_message(v) + ": written anyway");
    }
    if (ctx.args.has("dry-run")) return;
    if (record) {
        std::string text = "# the keys of sector " + std::to_string(sector) + ", set by access\n";
        text += hex(key_a_of(t).data(), kCardKeySize, "") + "\n" + hex(key_b_of(t).data(), kCardKeySize, "") + "\n";
        std::string why;
        if (!write_output(*record, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &why))
            throw Failure{kExitFile, "access: the new keys could not be recorded, nothing written: " + why};
    }
    CardJob job;
    job.command = "access";
    job.source = "the trailer asked for";
    job.target = image;
    std::memcpy(job.target.block(trailer_of(sector)), t, kBlockSize);
    job.target.keys[static_cast<std::size_t>(sector)].a = key_a_of(t);
    job.target.keys[static_cast<std::size_t>(sector)].b = key_b_of(t);
    job.target.read.set(static_cast<std::size_t>(trailer_of(sector)));
    job.trailers = true;
    job.force = ctx.args.has("force");
    job.keys = key_list;
    ctx.exit = run_card_job(ctx, job);
}

// The card commands' rows of the command table.
std::vector<cli::Command> card_command_rows() {
    return {
        {"card-type", "Card", "", "show the card type and its info bytes (UID)",
         R"(Shows the type byte of the card in front of the reader and its eight
info bytes: the card's 4-byte UID, its check byte, SAK and ATQA, which
name the kind of card where it is a known one. Exit 20 with the
reader's status when there is no card; exit 14 when the reader answers
with a status alone and no card type.)",
         "pkmifare232 card-type\npkmifare232 --json card-type | jq -r .uid", {{"mode"}}, 0, 0,
         false, cmd_card_type},
        {"read", "Card", "BLOCK [COUNT]", "read blocks, or bytes of one block",
         R"(Reads COUNT whole blocks (default 1) starting at BLOCK (0..63; 0..255 on a 4K card), sector
by sector, or L bytes of one block starting at byte O. Each sector is
opened with the first key that works (see KEYS in pkmifare232 --help).
In a sector trailer the key bytes (key A, bytes 0..5, and key B, bytes
10..15) are shown as ** in the text; in --json output "data" holds them
as 00 and "key_a" and "key_b" say they are masked. The access bits
(bytes 6..9) are shown, with what they let key A and key B do to each
block of the sector. With --show-keys the key bytes are shown as the
card returned them: key A always as zeros (cards never reveal it), key
B as stored when the access bits make it readable.)",
         "pkmifare232 read 4\n"
         "pkmifare232 read 4 8                     # blocks 4..11\n"
         "pkmifare232 read 1 --offset 0 --length 4\n"
         "pkmifare232 --key-type B --key-file keys.txt read 60\n"
         "pkmifare232 read 7 --show-keys           # a trailer with its key bytes",
         options_with_keys({{"offset", "with --length: read part of one block (O + L <= 16)"},
                            {"length"},
                            {"show-keys"}}),
         1, 2, false, cmd_read, "read BLOCK --offset O --length L"},
        {"write", "Card", "BLOCK [HEX]", "write blocks, or bytes of one block",
         R"(Writes whole blocks from BLOCK on (the data is 16, 32, ... bytes), or
with --offset, bytes into one block from byte O. HEX is the data in hex;
--data-file takes raw bytes from a file ('-': standard input).

Safety: writing a sector trailer (blocks 3, 7, ..., 63) is checked
first. Invalid access bits (a bricked sector on a real card), access
bits that can never be changed again (a sector locked for good), and a
key A of all zeros (what reading a trailer shows in place of the hidden
key) are refused with exit 5, and so is a key B of all zeros where the
access bits hide key B (what reading it shows), unless 000000000000 is
one of the keys given. Block 0 (UID and manufacturer data) is refused
too. --force writes anyway.)",
         "pkmifare232 write 4 00112233445566778899AABBCCDDEEFF\n"
         "pkmifare232 write 5 --offset 2 CAFE\n"
         "pkmifare232 write 8 --data-file three-blocks.bin\n"
         "pkmifare232 write 7 A0A1A2A3A4A5FF078069B0B1B2B3B4B5     # trailer: checked",
         options_with_keys({{"offset", "write part of one block, from byte O"}, {"data-file"}, {"force"}}),
         1, 2, false, cmd_write},
        {"change-key", "Card", "BLOCK", "change key A or key B of a sector",
         R"(Changes key A (default) or key B (--key-type B) of the sector that holds
BLOCK, authenticated with the current key of that kind (--key,
--key-file, default FF FF FF FF FF FF). The new key is --new-key or
--new-key-file (required). The sector trailer is read first with that
key; when its access bits are invalid the change is refused (exit 5)
unless --force. Where the access bits let only key B write the key,
the whole trailer is written with key B instead (the access bytes and
the other key kept; both keys must be among those given), and read
back.)",
         "pkmifare232 change-key 4 --new-key-file new-key.txt\n"
         "pkmifare232 change-key 7 --key-type B --key-file old.txt --new-key-file new.txt",
         {{"new-key"}, {"new-key-file"}, {"force", "change the key even where the access bits are invalid"},
          {"key"}, {"key-file"}, {"key-type", "the key to change: A (default) or B", "A|B"}, {"strict"},
          {"key-format"}},
         1, 1, false, cmd_change_key},
        {"acl", "Card", "BLOCK", "show what key A and key B may do to each block of a sector",
         R"(Reads the trailer of the sector holding BLOCK (with --sector: of sector
BLOCK) and shows, for each of its four blocks, what key A and key B may
do, decoded from the access bits: read, write, increment and
decrement/transfer/restore for data blocks; reading and writing key A,
the access bits and key B for the trailer. Where key B is readable it
is data, not a key, and may do nothing.)",
         "pkmifare232 acl 4\npkmifare232 acl --sector 15\npkmifare232 --json acl 7",
         options_with_keys({{"sector"}}), 1, 1, false, cmd_acl},
        {"access", "Card", "SECTOR", "set what key A and key B may do, from words",
         R"(Builds the access bits of SECTOR from the permissions asked for, in the
words acl prints (so that acl's output can be fed back): --data0,
--data1, --data2 (on a 4K card's last 8 sectors each a group of five
blocks) and --trailer, each "key A ...; key B ..." as acl shows it, or
the bits C1C2C3 ("100"); or a --preset: transport (FF 07 80), read-only
(data blocks read only, key B changes the trailer) or keyB-writes
(78 77 88: read with key A or B, write with key B). What is not given
stays as the card has it. It shows the bytes and what each block then
allows, and writes the trailer with the keys the card has, or new ones
(--new-key-a/-b, or their -file forms, so that no key need appear on
the command line); new keys are first recorded in --output FILE
(required then). Access bits that can never be written again (the
sector locked for good, or keys that can never be changed) are refused
(exit 5) unless --force. The trailer is written with the key its access
bits let write it, and read back as restore does; --dry-run shows the
result only.)",
         "pkmifare232 access 4 --preset keyB-writes --dry-run\n"
         "pkmifare232 access 4 --data0 'key A read; key B read, write' --key-file keys.txt\n"
         "pkmifare232 access 5 --new-key-b-file b.txt --output sector5-keys.dic",
         options_with_keys({{"data0"}, {"data1"}, {"data2"}, {"trailer"}, {"preset"},
                    {"new-key-a"}, {"new-key-a-file"}, {"new-key-b"}, {"new-key-b-file"},
                    {"output", "record the new keys in FILE (a dictionary) before writing"},
                    {"dry-run"}, {"force", "write access bits that lock the sector for good"}}),
         1, 1, false, cmd_access},
    };
}

}  // namespace pkm::tools
