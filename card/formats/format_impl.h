// Pieces the format readers and writers share; not for the tools.
#ifndef PKM_CARD_FORMATS_FORMAT_IMPL_H
#define PKM_CARD_FORMATS_FORMAT_IMPL_H

#include <array>
#include <bitset>
#include <string>
#include <vector>

#include "card/card_image.h"
#include "card/formats/formats.h"
#include "card/model/hex.h"

namespace pkm::card::formats::impl {

// A text file's lines, numbered from 1, with CR and trailing blanks cut.
struct Line {
    int number;
    std::string text;
};
// Hands out the lines one at a time: a file of a million empty lines costs
// no more memory than one line does.
class LineReader {
public:
    explicit LineReader(const Bytes& contents) : in_(contents) {}
    // The next line into *line; false after the last.
    bool next(Line* line);

private:
    const Bytes& in_;
    std::size_t pos_ = 0;
    int number_ = 0;
};
std::string at_line(const Line& line, const std::string& what);  // "line 7: what"

// One block as 16 cells, each two hex digits or the format's two-character
// mark for a byte not read (`unread`; nullptr where the format has none).
struct BlockCells {
    std::array<uint8_t, kBlockSize> bytes{};
    std::bitset<kBlockSize> known;
};
// `text` holds 16 cells, back to back (sep 0) or split by `sep` characters.
bool parse_cells(const std::string& text, char sep, const char* unread, BlockCells* out,
                 std::string* why);
// Puts a block into the image: a data block counts as read when all its
// bytes are; a trailer when its access bytes (6..9) are, each key known when
// all its bytes are.
void put_block(CardImage* card, int block, const BlockCells& cells);
// The cells to write for a block: what the image knows, `unread` elsewhere.
std::string block_text(const CardImage& card, int block, const char* sep, const char* unread,
                       bool upper);
// Whether the image knows anything of the sector (a block or a key).
bool sector_known(const CardImage& card, int sector);

// A line of 32 hex digits (a block); a key dictionary's lines hold 12.
bool is_block_line(const std::string& line);

}  // namespace pkm::card::formats::impl

#endif
