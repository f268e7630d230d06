// Key files that hold a card's keys sector by sector without its data:
// Flipper Zero's key cache and the key table proxmark3 prints (and
// MifareClassicTool's example key dump holds).
#include <algorithm>
#include <cstring>

#include "card/formats/format_impl.h"
#include "card/model/card.h"
#include "card/model/hex.h"

namespace pkm::card::formats {

namespace {

namespace fi = impl;

// A string of blanks comes back empty: both searches then return npos, so the first erase clears
// it all, or the second erases from npos + 1, which is 0.
std::string trimmed(std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t\r") + 1);
    return s;
}

bool twelve_hex(const std::string& s) {
    return s.size() == 12 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Callers test twelve_hex first. Text that does not parse to the size of a Key gives a key of all
// zeros, not an error.
Key key_of_hex(const std::string& twelve) {
    Key k{};
    Bytes b;
    std::string why;
    if (parse_hex(twelve, &b, &why) && b.size() == k.size())
        std::memcpy(k.data(), b.data(), k.size());
    return k;
}

// A row of a key table, "| 000 | FFFFFFFFFFFF | 1 | FFFFFFFFFFFF | 1 |",
// perhaps after a "[+] " mark: its cells between the bars.
bool table_row(const std::string& text, std::vector<std::string>* cells) {
    // The mark is cut only when a ']' stands third, as in "[+] | 000 |"; the row itself must then
    // start with a bar.
    std::string t = trimmed(text);
    if (t.size() > 4 && t[0] == '[' && t[2] == ']') t = trimmed(t.substr(3));
    if (t.empty() || t[0] != '|') return false;
    cells->clear();
    // Starts past the leading bar and takes a cell at each later bar, so text after the last bar
    // is dropped. The sample row above gives exactly five cells: sector, key A, res, key B, res.
    std::size_t at = 1;
    for (std::size_t bar; (bar = t.find('|', at)) != std::string::npos; at = bar + 1)
        cells->push_back(trimmed(t.substr(at, bar - at)));
    long sector;
    // A key not found may be dashes.
    const auto key_cell = [](const std::string& c) {
        return twelve_hex(c) || (!c.empty() && c.find_first_not_of('-') == std::string::npos);
    };
    // The size is tested first, so the indexing after it stays in range. A heading row fails here
    // because its first cell is not a sector number.
    return cells->size() >= 5 && parse_int((*cells)[0], 0, card::kMaxSectors - 1, &sector) &&
           key_cell((*cells)[1]) && key_cell((*cells)[3]);
}

}  // namespace

// One matching row is enough; the lines around it may hold anything, since read_key_table skips
// them too.
bool key_table(const Bytes& contents) {
    std::vector<std::string> cells;
    fi::LineReader lines(contents);
    for (fi::Line line; lines.next(&line);)
        if (table_row(line.text, &cells)) return true;
    return false;
}

bool read_key_table(const Bytes& contents, CardImage* out, std::string* error) {
    // Held as a 4K card while reading, because the highest sector is known only after the last
    // row.
    CardImage image(CardSize::k4K);
    int highest = -1;
    std::vector<std::string> cells;
    fi::LineReader lines(contents);
    for (fi::Line line; lines.next(&line);) {
        if (!table_row(line.text, &cells)) continue;
        long s;
        // The result needs no check: table_row has already parsed this cell with the same range.
        parse_int(cells[0], 0, card::kMaxSectors - 1, &s);
        SectorKeys& k = image.keys[static_cast<std::size_t>(s)];
        // "res" 1: the key was found; anything else leaves it unknown.
        if (cells[2] == "1" && twelve_hex(cells[1])) k.a = key_of_hex(cells[1]);
        // Both tests are needed, since table_row also lets dashes through as a key cell. When a
        // sector has two rows, a later found key replaces the earlier one, while a row without a
        // found key leaves it alone.
        if (cells[4] == "1" && twelve_hex(cells[3])) k.b = key_of_hex(cells[3]);
        highest = std::max(highest, static_cast<int>(s));
    }
    if (highest < 0) {
        *error = "no row '| sector | key A | res | key B | res |': not a key table";
        return false;
    }
    // Sectors 0 to 15 make a 1K card, so a table with only 5 rows is also taken as 1K; a row for
    // sector 16 or above makes it 4K.
    image.resize(highest < 16 ? CardSize::k1K : CardSize::k4K);
    *out = image;
    return true;
}

bool read_key_cache(const Bytes& contents, CardImage* out, std::string* error) {
    CardImage image(CardSize::k4K);
    std::optional<CardSize> size;
    fi::LineReader lines(contents);
    for (fi::Line line; lines.next(&line);) {
        const std::string& t = line.text;
        if (t.empty() || t[0] == '#') continue;
        // 21 is the length of the prefix, its trailing space included. The value must match
        // exactly, and one other than MINI or 4K counts as 1K.
        if (t.compare(0, 21, "Mifare Classic type: ") == 0) {
            const std::string v = t.substr(21);
            size = v == "MINI" ? CardSize::kMini : v == "4K" ? CardSize::k4K : CardSize::k1K;
            continue;
        }
        // "Key A sector 3: A0 A1 A2 A3 A4 A5"
        if (t.compare(0, 4, "Key ") != 0 || t.size() < 14 || t.compare(5, 8, " sector ") != 0)
            continue;
        const char which = t[4];
        const std::size_t colon = t.find(':');
        long s;
        // With the letter known to be A or B, the first colon cannot lie before position 13, so
        // the length colon - 13 is not negative. For "Key A sector 3: " the colon is at 14 and the
        // number is the one character "3".
        if ((which != 'A' && which != 'B') || colon == std::string::npos ||
            !parse_int(t.substr(13, colon - 13), 0, card::kMaxSectors - 1, &s)) {
            *error = fi::at_line(line, "expected 'Key A sector N: ' or 'Key B sector N: '");
            return false;
        }
        Key k;
        std::string why;
        if (!parse_key(t.substr(colon + 1), &k, &why)) {
            *error = fi::at_line(line, why);
            return false;
        }
        SectorKeys& keys = image.keys[static_cast<std::size_t>(s)];
        (which == 'A' ? keys.a : keys.b) = k;
    }
    // Without a type line the image stays at 4K. The caller's image is set only here, after every
    // line has passed.
    image.resize(size.value_or(CardSize::k4K));
    *out = image;
    return true;
}

}  // namespace pkm::card::formats
