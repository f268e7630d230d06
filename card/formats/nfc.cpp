// Flipper Zero's NFC file for a MIFARE Classic card (Mini, 1K or 4K):
// "Key: value" lines, '#' comments, the identity bytes, then "Block N: "
// with 16 bytes, "??" for a byte not read. Versions 2 to 4 share these
// lines; version 2 writes the ATQA low byte first, later ones high byte
// first. Written as version 4.
#include <array>
#include <map>

#include "card/formats/format_impl.h"
#include "card/model/hex.h"
#include "card/model/card.h"

namespace pkm::card::formats::impl {

namespace {

struct Field {
    Line line;  // its number
    std::string value;
};

// The "Name:" lines read; others (comments of a kind, the key maps of newer
// versions) are passed over, not kept, however many a file holds.
bool field_read(const std::string& name) {
    for (const char* n :
         {"Filetype", "Version", "Device type", "Mifare Classic type", "UID", "ATQA", "SAK"})
        if (name == n) return true;
    return false;
}

// Space-separated hex bytes, as the identity lines hold them.
bool hex_bytes(const std::string& value, Bytes* out) {
    std::string why;
    if (!parse_hex(value, out, &why)) return false;
    return !out->empty();
}

// A value of the file quoted in a message, but only a short one: a long run
// of hex digits may be a key.
std::string quoted(const std::string& value) {
    return value.size() <= 8 ? "'" + value + "'" : "given";
}

// The "Mifare Classic type:" values, by size.
struct ClassicType {
    const char* name;
    CardSize size;
};
constexpr ClassicType kTypes[] = {
    {"MINI", CardSize::kMini}, {"1K", CardSize::k1K}, {"4K", CardSize::k4K}};

const char* type_name(CardSize size) {
    for (const ClassicType& t : kTypes)
        if (t.size == size) return t.name;
    return "1K";
}

// What the "Device type:" of another card family names, for a refusal.
std::string device_kind(const std::string& device) {
    const auto has = [&](const char* part) { return device.find(part) != std::string::npos; };
    if (has("NTAG") || has("Ultralight")) return "a MIFARE Ultralight/NTAG tag";
    if (has("15693") || has("SLIX")) return "an ISO 15693 tag";
    if (has("DESFire")) return "a MIFARE DESFire card";
    return "a device of type " + quoted(device);
}

}  // namespace

bool read_nfc(const Bytes& in, CardImage* card, std::string* error) {
    LineReader lines(in);
    std::map<std::string, Field> fields;
    // Read as the largest card, cut to the size the file names below; its
    // block lines go as far as that size.
    CardImage image(CardSize::k4K);
    std::bitset<card::kMaxBlocks> seen;
    std::array<int, card::kMaxBlocks> block_line{};  // where each block was
    // The highest block number: that of the size the file names, from its
    // "Mifare Classic type:" line on (it comes before the blocks); blocks
    // before that line are checked against the size at the end.
    int last_block = card::kMaxBlocks - 1;
    const auto block_beyond = [&](int line, int last) {
        *error = at_line(Line{line, {}}, "a block number from 0 to " + std::to_string(last) +
                                             " must follow 'Block '");
        return false;
    };
    for (Line line; lines.next(&line);) {
        if (line.text.empty() || line.text[0] == '#') continue;
        const std::size_t colon = line.text.find(':');
        if (colon == std::string::npos) {
            *error = at_line(line, "expected 'Name: value'");
            return false;
        }
        const std::string name = line.text.substr(0, colon);
        std::string value = line.text.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name.compare(0, 6, "Block ") == 0) {
            long block;
            if (!parse_int(name.substr(6), 0, last_block, &block))
                return block_beyond(line.number, last_block);
            if (seen.test(static_cast<std::size_t>(block))) {
                *error = at_line(line, "block " + std::to_string(block) + " appears twice");
                return false;
            }
            seen.set(static_cast<std::size_t>(block));
            block_line[static_cast<std::size_t>(block)] = line.number;
            BlockCells cells;
            std::string why;
            if (!parse_cells(value, ' ', "??", &cells, &why)) {
                *error = at_line(line, "block " + std::to_string(block) + ": " + why);
                return false;
            }
            put_block(&image, static_cast<int>(block), cells);
            continue;
        }
        if (name == "Mifare Classic type")
            for (const ClassicType& t : kTypes)
                if (value == t.name) last_block = card::geometry(t.size).blocks - 1;
        if (field_read(name)) fields[name] = {{line.number, {}}, value};
    }
    const auto need = [&](const char* name, const Field** out) {
        const auto it = fields.find(name);
        if (it == fields.end()) {
            *error = std::string("no '") + name + ":' line";
            return false;
        }
        *out = &it->second;
        return true;
    };
    const Field *type, *version, *device, *classic, *uid, *atqa, *sak;
    if (!need("Filetype", &type)) return false;
    if (type->value == "Flipper NFC keys") {
        *error = at_line(type->line,
                         "a Flipper key cache (keys only, no card data), not a card file; give it "
                         "with --key-file");
        return false;
    }
    if (type->value != "Flipper NFC device") {
        *error = at_line(type->line, "not a Flipper NFC device file");
        return false;
    }
    if (!need("Version", &version) || !need("Device type", &device)) return false;
    long v;
    if (!parse_int(version->value, 2, 4, &v)) {
        *error = at_line(version->line, "version " + quoted(version->value) +
                                            " is not known; versions 2 to 4 are read");
        return false;
    }
    if (device->value != "Mifare Classic") {
        *error = at_line(device->line, "the file is of " + device_kind(device->value) +
                                            ", not of a MIFARE Classic card");
        return false;
    }
    if (!need("Mifare Classic type", &classic) || !need("UID", &uid) || !need("ATQA", &atqa) ||
        !need("SAK", &sak))
        return false;
    const ClassicType* classic_type = nullptr;
    for (const ClassicType& t : kTypes)
        if (classic->value == t.name) classic_type = &t;
    if (!classic_type) {
        *error = at_line(classic->line, "card type " + quoted(classic->value) +
                                             " is not known; MINI, 1K and 4K are read");
        return false;
    }
    // Blocks that came before the size was named, beyond it: the first of
    // them in the file.
    const int blocks = card::geometry(classic_type->size).blocks;
    int beyond = 0;
    for (int b = blocks; b < card::kMaxBlocks; ++b)
        if (seen.test(static_cast<std::size_t>(b)) &&
            (beyond == 0 || block_line[static_cast<std::size_t>(b)] < beyond))
            beyond = block_line[static_cast<std::size_t>(b)];
    if (beyond != 0) return block_beyond(beyond, blocks - 1);
    image.resize(classic_type->size);
    Bytes b;
    if (!hex_bytes(uid->value, &b) || (b.size() != 4 && b.size() != 7)) {
        *error = at_line(uid->line, "the UID must be 4 or 7 hex bytes");
        return false;
    }
    image.uid = b;
    if (!hex_bytes(atqa->value, &b) || b.size() != 2) {
        *error = at_line(atqa->line, "ATQA must be 2 hex bytes");
        return false;
    }
    // Version 2 wrote the ATQA as the card sends it, low byte first.
    image.atqa = v == 2 ? static_cast<uint16_t>(b[1] << 8 | b[0])
                        : static_cast<uint16_t>(b[0] << 8 | b[1]);
    if (!hex_bytes(sak->value, &b) || b.size() != 1) {
        *error = at_line(sak->line, "SAK must be 1 hex byte");
        return false;
    }
    image.sak = b[0];
    settle(&image);
    *card = image;
    return true;
}

bool write_nfc(const CardImage& card, Bytes* out, std::string* error) {
    CardImage settled = card;
    settle(&settled);
    CardIdentity id;
    if (!card_identity(settled, &id)) {
        *error = "an .nfc file needs the card's UID, ATQA and SAK, and block 0 was not read";
        return false;
    }
    const uint8_t atqa[2] = {static_cast<uint8_t>(id.atqa >> 8), static_cast<uint8_t>(id.atqa)};
    std::string t;
    t += "Filetype: Flipper NFC device\n";
    t += "Version: 4\n";
    t += "# Written by pkmifare232\n";
    t += "Device type: Mifare Classic\n";
    t += "UID: " + hex_digits(id.uid.data(), id.uid.size(), " ") + "\n";
    t += "ATQA: " + hex_digits(atqa, 2, " ") + "\n";
    t += "SAK: " + hex_digits(&id.sak, 1) + "\n";
    t += std::string("Mifare Classic type: ") + type_name(settled.size) + "\n";
    t += "Data format version: 2\n";
    t += "# '?\?' stands for a byte that was not read\n";
    for (int b = 0; b < settled.blocks(); ++b)
        t += "Block " + std::to_string(b) + ": " + block_text(settled, b, " ", "??", true) + "\n";
    *out = Bytes(t.begin(), t.end());
    return true;
}

extern const FormatInfo kNfcFormat = {
    Format::kNfc, "nfc", "flipper", ".nfc",
    "Flipper Zero NFC file of a Classic card; '?\?' for bytes not read",
    true, Marks::kBytes, "as ??", true, true, true, false, false,
    [](const std::string& line) { return line == "Filetype: Flipper NFC device"; }, nullptr,
    read_nfc, write_nfc};

}  // namespace pkm::card::formats::impl
