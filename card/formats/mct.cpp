// MifareClassicTool's dump: "+Sector: N", then the sector's blocks a line
// (4, or 16 in sectors 32..39 of a 4K card), "--" for a byte not read; a
// sector not read at all is left out, or has a line starting with '*'
// after its header ("*No keys found or dead sector").
#include <algorithm>

#include "card/formats/format_impl.h"
#include "card/model/hex.h"
#include "card/model/card.h"

namespace pkm::card::formats::impl {

namespace {
const char kHeader[] = "+Sector:";
}

bool read_mct(const Bytes& in, CardImage* card, std::string* error) {
    // Read as the largest card, then cut to the size the sectors say.
    CardImage image(CardSize::k4K);
    std::bitset<card::kMaxSectors> seen;
    int sector = -1, blocks_in_sector = 0, highest = 0;
    bool dead = false;
    // Kept so that a wrong block count is reported at the sector's own header, not at the later
    // line where it is noticed.
    Line header{0, {}};
    // Run when a sector ends, that is at the next header and at the end of the file. It passes
    // before the first header, and for a sector marked dead, which has no block lines to count.
    const auto sector_complete = [&]() {
        if (sector < 0 || dead || blocks_in_sector == card::blocks_in_sector(sector)) return true;
        *error = at_line(header, "sector " + std::to_string(sector) + " has " +
                                     std::to_string(blocks_in_sector) + " block lines, not " +
                                     std::to_string(card::blocks_in_sector(sector)));
        return false;
    };
    LineReader lines(in);
    for (Line line; lines.next(&line);) {
        if (line.text.empty()) continue;
        if (line.text.compare(0, sizeof kHeader - 1, kHeader) == 0) {
            if (!sector_complete()) return false;
            std::string number = line.text.substr(sizeof kHeader - 1);
            number.erase(0, number.find_first_not_of(" \t"));
            long n;
            if (number.empty() || !parse_int(number, 0, card::kMaxSectors - 1, &n)) {
                *error = at_line(line, "a sector number from 0 to 39 must follow '+Sector:'");
                return false;
            }
            // Sectors may come in any order, but a repeated one is refused, as its blocks would
            // overwrite those already stored.
            if (seen.test(static_cast<std::size_t>(n))) {
                *error = at_line(line, "sector " + std::to_string(n) + " appears twice");
                return false;
            }
            seen.set(static_cast<std::size_t>(n));
            sector = static_cast<int>(n);
            blocks_in_sector = 0;
            dead = false;
            header = line;
            // Taken from the header, so a dead sector still counts towards the card size. Sector
            // 15 gives block 63, sector 16 gives 67.
            highest = std::max(highest, card::trailer_of(sector));
            continue;
        }
        // Also keeps the layout calls below from being asked about sector -1.
        if (sector < 0) {
            *error = at_line(line, "block data before the first '+Sector:' line");
            return false;
        }
        // MCT's line for a sector no key opened: the sector was not read.
        if (line.text[0] == '*' && blocks_in_sector == 0) {
            // Only a '*' line ahead of the sector's first block line marks it dead; after a block
            // line, such a line is handled as block data.
            dead = true;
            continue;
        }
        // Must come before the block number is worked out, or an extra line would land in the next
        // sector's first block.
        if (dead || blocks_in_sector == card::blocks_in_sector(sector)) {
            *error = at_line(line, std::string(dead ? "a block line after the '*' line"
                                               : card::blocks_in_sector(sector) == 4
                                                   ? "a fifth block line"
                                                   : "a 17th block line") +
                                       " in sector " + std::to_string(sector));
            return false;
        }
        // The count is used, then raised: the third line of sector 2 is block 8 + 2 = 10 and
        // leaves the count at 3.
        const int block = card::first_block(sector) + blocks_in_sector++;
        BlockCells cells;
        std::string why;
        if (!parse_cells(line.text, 0, "--", &cells, &why)) {
            *error = at_line(line, "block " + std::to_string(block) + ": " + why);
            return false;
        }
        put_block(&image, block, cells);
    }
    // The last sector has no header after it to trigger this check.
    if (!sector_complete()) return false;
    if (seen.none()) {
        *error = "no '+Sector: N' line: not a MifareClassicTool dump";
        return false;
    }
    image.resize(size_for(image, highest));
    settle(&image);
    *card = image;
    return true;
}

bool write_mct(const CardImage& card, Bytes* out, std::string*) {
    CardImage settled = card;
    settle(&settled);
    std::string text;
    for (int s = 0; s < settled.sectors(); ++s) {
        if (!sector_known(settled, s)) continue;
        text += std::string(kHeader) + " " + std::to_string(s) + "\n";
        for (int b = first_block(s); b <= trailer_of(s); ++b)
            text += block_text(settled, b, "", "--", true) + "\n";
    }
    *out = Bytes(text.begin(), text.end());
    return true;
}

extern const FormatInfo kMctFormat = {
    Format::kMct, "mct", "", ".mct",
    "'+Sector: N', then its blocks in hex; '--' for bytes not read",
    true, Marks::kBytes, "left out", false, true, false, false, false,
    [](const std::string& line) { return line.compare(0, sizeof kHeader - 1, kHeader) == 0; }, nullptr, read_mct,
    write_mct};

}  // namespace pkm::card::formats::impl
