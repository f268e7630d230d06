// Lines, block cells and the read/unread rules shared by the text formats.
#include <cstring>

#include "card/formats/format_impl.h"

namespace pkm::card::formats::impl {

namespace {
// The access bits and the user byte, between the keys.
constexpr int kAccessFrom = kAccessOffset, kAccessTo = kKeyBOffset;
constexpr int kKeyLen = kCardKeySize;

// Tests the half-open range [from, to).
bool all_known(const std::bitset<kBlockSize>& known, int from, int to) {
    for (int i = from; i < to; ++i)
        if (!known.test(static_cast<std::size_t>(i))) return false;
    return true;
}

// A key counts only when all six of its bytes were given; one unread byte makes the whole key
// unknown rather than partly zero.
std::optional<Key> key_at(const BlockCells& cells, int from) {
    if (!all_known(cells.known, from, from + kKeyLen)) return std::nullopt;
    Key k;
    std::memcpy(k.data(), cells.bytes.data() + from, kKeyLen);
    return k;
}
}  // namespace

// Blank lines are handed out too, so that numbers match what an editor shows; skipping them is the
// caller's choice.
bool LineReader::next(Line* line) {
    if (pos_ >= in_.size()) return false;
    const uint8_t* const begin = in_.data();
    const void* nl = std::memchr(begin + pos_, '\n', in_.size() - pos_);
    const std::size_t end =
        nl ? static_cast<std::size_t>(static_cast<const uint8_t*>(nl) - begin) : in_.size();
    // The cut stops at pos_, so a line of blanks alone becomes empty and never reaches back into
    // the line before.
    std::size_t cut = end;
    while (cut > pos_ &&
           (begin[cut - 1] == '\r' || begin[cut - 1] == ' ' || begin[cut - 1] == '\t'))
        --cut;
    line->number = ++number_;
    line->text.assign(reinterpret_cast<const char*>(begin + pos_), cut - pos_);
    // Steps over the newline. A last line without one leaves pos_ past the end, which the >= test
    // above accepts, and a final newline yields no extra empty line.
    pos_ = end + 1;
    return true;
}

std::string at_line(const Line& line, const std::string& what) {
    return "line " + std::to_string(line.number) + ": " + what;
}

// Walks the text once, two characters a cell, and fills a local block that reaches *out only on
// success. Blanks before the first cell are not skipped, so the caller must cut them.
bool parse_cells(const std::string& text, char sep, const char* unread, BlockCells* out,
                 std::string* why) {
    BlockCells cells;
    std::size_t pos = 0;
    for (int i = 0; i < kBlockSize; ++i) {
        // A separator is required between cells, but a run of them counts as one.
        if (i > 0 && sep) {
            if (pos >= text.size() || text[pos] != sep) {
                *why = "expected 16 bytes separated by spaces, found " + std::to_string(i);
                return false;
            }
            while (pos < text.size() && text[pos] == sep) ++pos;
        }
        // Both characters of the cell must exist before they are looked at.
        if (pos + 2 > text.size()) {
            *why = sep ? "expected 16 bytes, found " + std::to_string(i)
                       : "expected 32 hex digits, found " + std::to_string(text.size());
            return false;
        }
        const char c0 = text[pos], c1 = text[pos + 1];
        const int hi = hex_value(c0), lo = hex_value(c1);
        if (hi >= 0 && lo >= 0) {
            // The first digit is the high half: "A5" gives 10 << 4 | 5 = 165.
            cells.bytes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(hi << 4 | lo);
            // A cell holding the unread mark skips this and keeps its byte at 0 with the known bit
            // clear.
            cells.known.set(static_cast<std::size_t>(i));
        } else if (!unread || c0 != unread[0] || c1 != unread[1]) {
            *why = "byte " + std::to_string(i) + " is not two hex digits" +
                   (unread ? std::string(" nor '") + unread + "' (not read)" : "");
            return false;
        }
        pos += 2;
    }
    if (pos != text.size()) {
        *why = sep ? "more than 16 bytes" : "more than 32 hex digits";
        return false;
    }
    *out = cells;
    return true;
}

void put_block(CardImage* card, int block, const BlockCells& cells) {
    const std::size_t b = static_cast<std::size_t>(block);
    // A data block is all or nothing: with even one cell unread it is marked unread and its bytes
    // in the image stay as they were.
    if (!is_trailer(block)) {
        card->read.set(b, cells.known.all());
        if (cells.known.all()) std::memcpy(card->block(block), cells.bytes.data(), kBlockSize);
        return;
    }
    // The keys do not count here, so a trailer can be read while one or both of its keys are
    // unknown.
    const bool access = all_known(cells.known, kAccessFrom, kAccessTo);
    card->read.set(b, access);
    if (access)
        std::memcpy(card->block(block) + kAccessFrom, cells.bytes.data() + kAccessFrom,
                    kAccessTo - kAccessFrom);
    SectorKeys& keys = card->keys[static_cast<std::size_t>(sector_of(block))];
    // Both keys are replaced, so a trailer with unread key cells clears keys the image held
    // before.
    keys.a = key_at(cells, 0);
    keys.b = key_at(cells, kAccessTo);
}

std::string block_text(const CardImage& card, int block, const char* sep, const char* unread,
                       bool upper) {
    // Trailer keys are taken from here and not from the block's own bytes, so a known key is
    // written even if the trailer was not read, and an unknown one is marked even if it was.
    const SectorKeys& keys = card.keys[static_cast<std::size_t>(sector_of(block))];
    const bool read = card.read.test(static_cast<std::size_t>(block));
    std::string s;
    for (int i = 0; i < kBlockSize; ++i) {
        bool known = read;
        uint8_t value = card.block(block)[i];
        if (is_trailer(block) && (i < kAccessFrom || i >= kAccessTo)) {
            const std::optional<Key>& k = i < kAccessFrom ? keys.a : keys.b;
            known = k.has_value();
            // Key B starts at kAccessTo within the block, so its index is shifted back to 0..5.
            if (known) value = (*k)[static_cast<std::size_t>(i < kAccessFrom ? i : i - kAccessTo)];
        }
        if (i) s += sep;
        if (!known) {
            s += unread;
            continue;
        }
        s += hex_digits(&value, 1, "", upper);
    }
    return s;
}

bool is_block_line(const std::string& line) {
    const std::string block = line.substr(0, line.find_last_not_of(" \t\r") + 1);
    return block.size() == 2 * kBlockSize &&
           block.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Keys count as well as blocks, so a sector whose key was found but whose blocks were not read is
// still known.
bool sector_known(const CardImage& card, int sector) {
    const SectorKeys& keys = card.keys[static_cast<std::size_t>(sector)];
    if (keys.a || keys.b) return true;
    for (int b = first_block(sector); b <= trailer_of(sector); ++b)
        if (card.read.test(static_cast<std::size_t>(b))) return true;
    return false;
}

}  // namespace pkm::card::formats::impl
