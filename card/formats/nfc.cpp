// Flipper Zero's NFC file for a Classic 1K card: "Key: value" lines, '#'
// comments, the identity bytes, then "Block N: " with 16 bytes, "??" for a
// byte not read. Versions 2 to 4 share these lines.
#include <map>

#include "card/formats/format_impl.h"
#include "tools/common/hex.h"
#include "card/layout.h"

namespace pkm::tools::formats::impl {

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

}  // namespace

bool read_nfc(const Bytes& in, CardImage* card, std::string* error) {
    LineReader lines(in);
    std::map<std::string, Field> fields;
    CardImage image;
    std::bitset<kBlocks> seen;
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
            if (!parse_int(name.substr(6), 0, kBlocks - 1, &block)) {
                *error = at_line(line, "a block number from 0 to 63 must follow 'Block '");
                return false;
            }
            if (seen.test(static_cast<std::size_t>(block))) {
                *error = at_line(line, "block " + std::to_string(block) + " appears twice");
                return false;
            }
            seen.set(static_cast<std::size_t>(block));
            BlockCells cells;
            std::string why;
            if (!parse_cells(value, ' ', "??", &cells, &why)) {
                *error = at_line(line, "block " + std::to_string(block) + ": " + why);
                return false;
            }
            put_block(&image, static_cast<int>(block), cells);
            continue;
        }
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
    if (!need("Filetype", &type) || !need("Version", &version) || !need("Device type", &device) ||
        !need("Mifare Classic type", &classic) || !need("UID", &uid) || !need("ATQA", &atqa) ||
        !need("SAK", &sak))
        return false;
    long v;
    if (type->value != "Flipper NFC device") {
        *error = at_line(type->line, "not a Flipper NFC device file");
        return false;
    }
    if (!parse_int(version->value, 2, 4, &v)) {
        *error = at_line(version->line, "version " + quoted(version->value) +
                                            " is not known; versions 2 to 4 are read");
        return false;
    }
    if (device->value != "Mifare Classic") {
        *error = at_line(device->line, "the device is not a Mifare Classic card");
        return false;
    }
    if (classic->value != "1K") {
        *error = at_line(classic->line,
                         "card type " + quoted(classic->value) + " is not read; only 1K cards are");
        return false;
    }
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
    image.atqa = static_cast<uint16_t>(b[0] << 8 | b[1]);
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
    t += "Mifare Classic type: 1K\n";
    t += "Data format version: 2\n";
    t += "# '?\?' stands for a byte that was not read\n";
    for (int b = 0; b < kBlocks; ++b)
        t += "Block " + std::to_string(b) + ": " + block_text(settled, b, " ", "??", true) + "\n";
    *out = Bytes(t.begin(), t.end());
    return true;
}

}  // namespace pkm::tools::formats::impl
