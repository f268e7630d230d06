// The emulator layout: one block a line as 32 hex digits, 20, 64 or 256
// lines (Mini, 1K, 4K).
#include "card/formats/format_impl.h"

namespace pkm::card::formats::impl {

namespace {

bool read_eml(const Bytes& in, CardImage* card, std::string* error) {
    const int most = kMaxBlocks;
    Bytes raw;
    int block = 0;
    LineReader lines(in);
    for (Line line; lines.next(&line);) {
        if (line.text.empty()) continue;
        if (block == most) {
            *error = at_line(line, "more than 256 blocks; a 4K card has 256");
            return false;
        }
        BlockCells cells;
        std::string why;
        // 4-byte pages, a line each, are the memory of another family.
        if (line.text.size() == 8 &&
            line.text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            *error = at_line(line, "8 hex digits, a 4-byte page: the dump of a MIFARE "
                                   "Ultralight/NTAG or ISO 15693 tag, not of a MIFARE Classic "
                                   "card (a block of 32 hex digits a line)");
            return false;
        }
        if (!parse_cells(line.text, 0, nullptr, &cells, &why)) {
            *error = at_line(line, "block " + std::to_string(block) + ": " + why);
            return false;
        }
        raw.insert(raw.end(), cells.bytes.begin(), cells.bytes.end());
        ++block;
    }
    CardSize size;
    if (!size_from_bytes(block * kBlockSize, &size)) {
        *error = std::to_string(block) +
                 " block lines; an .eml dump has 20 (Mini), 64 (1K) or 256 (4K)";
        return false;
    }
    // No marks: the same bytes as a raw dump.
    *card = image_from_raw(raw.data(), size);
    return true;
}

bool write_eml(const CardImage& card, Bytes* out, std::string*) {
    // No mark for what was not read but zero access bytes.
    const Bytes raw = raw_layout(card);
    std::string text;
    for (std::size_t at = 0; at < raw.size(); at += kBlockSize)
        text += hex_digits(raw.data() + at, kBlockSize, "", false) + "\n";
    *out = Bytes(text.begin(), text.end());
    return true;
}

}  // namespace

extern const FormatInfo kEmlFormat = {
    Format::kEml, "eml", "", ".eml", "20, 64 or 256 lines of 32 hex digits, a block a line",
    true, Marks::kSectors, "as zeros", false, true, true, true, false,
    is_block_line, nullptr, read_eml, write_eml};

}  // namespace pkm::card::formats::impl
