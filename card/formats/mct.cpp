// MifareClassicTool's dump: "+Sector: N", then the sector's blocks a line,
// "--" for a byte not read; a sector not read at all may be left out.
#include "card/formats/format_impl.h"
#include "tools/common/hex.h"
#include "card/layout.h"

namespace pkm::tools::formats::impl {

namespace {
const char kHeader[] = "+Sector:";
}

bool read_mct(const Bytes& in, CardImage* card, std::string* error) {
    CardImage image;
    std::bitset<kSectors> seen;
    int sector = -1, blocks_in_sector = 0;
    Line header{0, {}};
    const auto sector_complete = [&]() {
        if (sector < 0 || blocks_in_sector == kBlocksPerSector) return true;
        *error = at_line(header, "sector " + std::to_string(sector) + " has " +
                                     std::to_string(blocks_in_sector) + " block lines, not 4");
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
            if (number.empty() || !parse_int(number, 0, kSectors - 1, &n)) {
                *error = at_line(line, "a sector number from 0 to 15 must follow '+Sector:'");
                return false;
            }
            if (seen.test(static_cast<std::size_t>(n))) {
                *error = at_line(line, "sector " + std::to_string(n) + " appears twice");
                return false;
            }
            seen.set(static_cast<std::size_t>(n));
            sector = static_cast<int>(n);
            blocks_in_sector = 0;
            header = line;
            continue;
        }
        if (sector < 0) {
            *error = at_line(line, "block data before the first '+Sector:' line");
            return false;
        }
        if (blocks_in_sector == kBlocksPerSector) {
            *error = at_line(line, "a fifth block line in sector " + std::to_string(sector));
            return false;
        }
        const int block = first_block(sector) + blocks_in_sector++;
        BlockCells cells;
        std::string why;
        if (!parse_cells(line.text, 0, "--", &cells, &why)) {
            *error = at_line(line, "block " + std::to_string(block) + ": " + why);
            return false;
        }
        put_block(&image, block, cells);
    }
    if (!sector_complete()) return false;
    if (seen.none()) {
        *error = "no '+Sector: N' line: not a MifareClassicTool dump";
        return false;
    }
    settle(&image);
    *card = image;
    return true;
}

Bytes write_mct(const CardImage& card) {
    CardImage settled = card;
    settle(&settled);
    std::string text;
    for (int s = 0; s < kSectors; ++s) {
        if (!sector_known(settled, s)) continue;
        text += std::string(kHeader) + " " + std::to_string(s) + "\n";
        for (int b = first_block(s); b <= trailer_of(s); ++b)
            text += block_text(settled, b, "", "--", true) + "\n";
    }
    return Bytes(text.begin(), text.end());
}

}  // namespace pkm::tools::formats::impl
