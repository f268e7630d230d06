// 'value': a value block shown, set, or changed by an amount. The reader
// has no increment or decrement command, so a change is a read, a write
// of the new value, and a read back: not atomic, and it needs the right to
// write the block where a card's own decrement needs only that right.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "card/model/access_text.h"
#include "card/model/value_block.h"
#include "card_in_field.h"
#include "key_search.h"
#include "tool.h"

namespace pkm::tools {

namespace {


// A signed decimal, or 0x hex, within [lo, hi].
int64_t amount(const Context& ctx, const char* option, int64_t lo, int64_t hi) {
    const std::string text = *ctx.args.last(option);
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    const bool is_hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const std::string body = is_hex ? digits.substr(2) : digits;
    const bool ok = !body.empty() && body.size() <= 10 &&
                    body.find_first_not_of(is_hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                        std::string::npos;
    const int64_t v = ok ? std::strtoll(body.c_str(), nullptr, is_hex ? 16 : 10) * (negative ? -1 : 1) : 0;
    if (!ok || v < lo || v > hi)
        throw Usage{std::string("--") + option + " wants a number from " + std::to_string(lo) +
                    " to " + std::to_string(hi) + ", not '" + text + "'"};
    return v;
}

// Which redundant copies disagree, in words ("" when none does).
std::string disagreeing(const card::ValueCopies& c) {
    std::string s;
    const auto add = [&](bool ok, const char* what) {
        if (!ok) s += (s.empty() ? "" : ", ") + std::string(what);
    };
    add(c.value_inverse, "the value's inverse (bytes 4..7)");
    add(c.value_copy, "the value's copy (bytes 8..11)");
    add(c.address_inverse, "the address byte's inverses (bytes 13 and 15)");
    add(c.address_copy, "the address byte's copy (byte 14)");
    return s;
}

Json value_json(const card::ValueBlock& v) {
    return Json()
        .num("value", v.value)
        .num("address", v.address)
        .boolean("copies_agree", v.valid());
}

int32_t read_block(Context& ctx, int block, const std::vector<Key>& keys,
                   const std::vector<int>& modes, KeyChoice* choice, uint8_t* out) {
    uint8_t data[96] = {};
    int32_t got = 0;
    const uint8_t r = try_keys(keys, modes, choice, [&](const Key& k, int m) {
        got = kBlockSize;
        return call_read(ctx, block, 1, 0, m, k, &got, data);
    });
    if (r) fail_result(r, "value: read block " + std::to_string(block) + tried(r, keys, modes));
    std::memcpy(out, data, kBlockSize);
    return got;
}

// Refuses, naming the condition, a block the key that opened the sector
// may not write.
void check_write_right(Context& ctx, int block, const Key& key, int mode) {
    const int trailer = card::trailer_for(block);
    uint8_t t[96] = {};
    int32_t got = kBlockSize;
    if (const uint8_t r = call_read(ctx, trailer, 1, 0, mode, key, &got, t))
        fail_result(r, "value: read the trailer of sector " +
                           std::to_string(card::sector_of(block)) + " for its access bits");
    AccessBits bits;
    if (!decode_access_bits(t, &bits))
        throw Failure{kExitFailure, "value: sector " + std::to_string(card::sector_of(block)) +
                                        ": its access bits are invalid; nothing written"};
    const uint8_t condition = bits.c[card::access_group(block)];
    const card::KeyType type = mode == kKeyModeB ? card::KeyType::kB : card::KeyType::kA;
    const card::DataAccess access = card::data_access(condition);
    if (card::permits(bits, access.write, type)) return;
    const char bits_text[4] = {static_cast<char>('0' + (condition >> 2 & 1)),
                               static_cast<char>('0' + (condition >> 1 & 1)),
                               static_cast<char>('0' + (condition & 1)), 0};
    const std::vector<Permission> perms = permissions(bits, card::access_group(block));
    const bool other = card::permits(
        bits, access.write, type == card::KeyType::kA ? card::KeyType::kB : card::KeyType::kA);
    throw Failure{kExitFailure,
                  "value: refusing block " + std::to_string(block) + ": its access condition " +
                      "(C1C2C3 " + bits_text + ": " + summary_line(perms) + ") does not let key " +
                      mode_name(mode) + " write it" +
                      (other ? std::string("; key ") + mode_name(mode == kKeyModeB ? kKeyModeA : kKeyModeB) +
                                   " may (--key-type)"
                             : std::string("; no key may")) +
                      ". Nothing written"};
}

}  // namespace

static void cmd_value(Context& ctx) {
    const int block = block_arg(ctx, 0);
    if (ctx.args.positional.size() > 1) throw Usage{"value takes one BLOCK"};
    const bool set = ctx.args.has("set"), add = ctx.args.has("add"), sub = ctx.args.has("sub");
    if (set + add + sub > 1) throw Usage{"give one of --set, --add and --sub"};
    if (ctx.args.has("address") && !set) throw Usage{"--address goes with --set"};
    if (block == 0) throw Usage{"block 0 is the manufacturer block, not a value block"};
    if (card::is_trailer(block))
        throw Usage{"block " + std::to_string(block) + " is the trailer of sector " +
                    std::to_string(card::sector_of(block)) + ", not a data block"};
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    const int64_t given = set ? amount(ctx, "set", kMin, kMax)
                          : add ? amount(ctx, "add", 0, kMax)
                          : sub ? amount(ctx, "sub", 0, kMax)
                                : 0;
    const long address = int_option(ctx.args, "address", 0, 255, block & 0xFF);
    const KeyList key_list = card_keys(ctx.args);
    const std::vector<int> modes = key_modes(ctx.args, "AB");
    open_port(ctx);

    KeyChoice choice;
    uint8_t before_bytes[kBlockSize];
    read_block(ctx, block, key_list.keys, modes, &choice, before_bytes);
    const card::ValueBlock before = card::decode_value_block(before_bytes);
    ctx.out.num("block", block);
    if (!set && !before.valid())
        throw Failure{kExitFailure, "value: block " + std::to_string(block) +
                                        " is not in value format: " + disagreeing(before.copies) +
                                        " do not agree" + (add || sub ? "; nothing written" : "") +
                                        " (--set writes a value block)"};
    if (!set && !add && !sub) {
        ctx.say("block %d: value %d, address %d (its inverse and copies agree)\n", block,
                before.value, before.address);
        ctx.out.merge(value_json(before));
        return;
    }
    int32_t next = 0;
    uint8_t address_byte = static_cast<uint8_t>(address);
    if (set) {
        next = static_cast<int32_t>(given);
    } else {
        address_byte = before.address;  // kept, as a card's own increment keeps it
        if (!card::add_value(before.value, add ? given : -given, &next))
            throw Failure{kExitFailure, "value: " + std::to_string(before.value) + (add ? " + " : " - ") +
                        std::to_string(given) + " leaves the range of a value block (" +
                        std::to_string(kMin) + " to " + std::to_string(kMax) + "); nothing written"};
    }
    const Key key = key_list.keys[choice.index];
    check_write_right(ctx, block, key, choice.mode);
    uint8_t bytes[kBlockSize];
    card::encode_value_block(next, address_byte, bytes);
    if (const uint8_t r = call_write(ctx, block, 1, 0, choice.mode, key, kBlockSize, bytes))
        fail_result(r, "value: write block " + std::to_string(block));
    uint8_t back[kBlockSize];
    KeyChoice same = choice;
    read_block(ctx, block, {key}, {choice.mode}, &same, back);
    if (std::memcmp(back, bytes, kBlockSize) != 0)
        throw Failure{kExitFailure, "value: block " + std::to_string(block) +
                                        " reads back other bytes than were written"};
    const char* op = set ? "set" : add ? "add" : "sub";
    if (set)
        ctx.say("block %d: value %d, address %d written and read back\n", block, next, address_byte);
    else
        ctx.say("block %d: value %d %s %lld = %d, written and read back (address %d kept)\n", block,
                before.value, add ? "+" : "-", static_cast<long long>(given), next, address_byte);
    if (!set)
        ctx.say("note: not atomic: the reader has no increment or decrement command, so this was "
                "a read, a write and a read back, with the right to write the block (a card's "
                "own decrement needs only the decrement right)\n");
    ctx.out.str("operation", op).merge(value_json(card::decode_value_block(back)));
    if (before.valid()) ctx.out.obj("before", value_json(before));
    ctx.out.str("key_type", mode_name(choice.mode)).boolean("atomic", false);
}

std::vector<cli::Command> value_command_rows() {
    return {
        {"value", "Card", "BLOCK", "show, set or change a value block",
         R"(Shows the value block BLOCK: its signed 32-bit value, its address byte,
and whether its inverse and copies agree; a block that is not in value
format is refused (exit 1), naming the copies that disagree. --set N
writes a value block of N, with address byte --address A (default: the
block's own number, as is usual). --add N and --sub N change the value
by N, keeping the address byte. Every change is written and then read
back.

NOT ATOMIC: the reader has no increment or decrement command, so --add
and --sub read the block, write the new value and read it back. Another
reader between the read and the write is not seen, and a card pulled
away in between may keep either value. They need the right to write the
block, where a card's own decrement would need only the decrement
right: a block whose access condition does not let the key that opened
the sector write it is refused, naming the condition, and nothing is
written. A negative --set is given as --set=-5.)",
         "pkmifare232 value 4\n"
         "pkmifare232 value 4 --set 100\n"
         "pkmifare232 value 4 --sub 30\n"
         "pkmifare232 value 5 --set=-1 --address 0x10\n"
         "pkmifare232 --json value 4 --add 5 | jq .value",
         options_with_keys({{"set"}, {"add"}, {"sub"}, {"address"}}), 1, 1, false, cmd_value},
    };
}

}  // namespace pkm::tools
