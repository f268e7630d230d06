// The emulator layout: one block a line as 32 hex digits, 64 lines.
#include "card/formats/format_impl.h"

namespace pkm::tools::formats::impl {

bool read_eml(const Bytes& in, CardImage* card, std::string* error) {
    CardImage image;
    int block = 0;
    LineReader lines(in);
    for (Line line; lines.next(&line);) {
        if (line.text.empty()) continue;
        if (block == kBlocks) {
            *error = at_line(line, "more than 64 blocks; a 1K card has 64");
            return false;
        }
        BlockCells cells;
        std::string why;
        if (!parse_cells(line.text, 0, nullptr, &cells, &why)) {
            *error = at_line(line, "block " + std::to_string(block) + ": " + why);
            return false;
        }
        put_block(&image, block++, cells);
    }
    if (block != kBlocks) {
        *error = std::to_string(block) + " block lines; an .eml dump has 64";
        return false;
    }
    unread_where_trailer_zero(&image);
    *card = image;
    return true;
}

Bytes write_eml(const CardImage& card) {
    // No mark for what was not read: the settled zeros stand for it.
    CardImage settled = card;
    settle(&settled);
    std::string text;
    for (int b = 0; b < kBlocks; ++b) text += hex_digits(settled.block(b), kBlockSize, "", false) + "\n";
    return Bytes(text.begin(), text.end());
}

}  // namespace pkm::tools::formats::impl
