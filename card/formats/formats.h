// The dump and key file formats users bring from other card tools, read into
// and written from a CardImage. One table lists them; the file extension
// picks one, or a --format name where the extension says nothing.
#ifndef PKM_CARD_FORMATS_FORMATS_H
#define PKM_CARD_FORMATS_FORMATS_H

#include <optional>
#include <string>
#include <vector>

#include "card/card_image.h"
#include "card/model/hex.h"
#include "card/model/card.h"

namespace pkm::card::formats {

enum class Format {
    kRaw,   // 320, 1024 or 4096 bytes, blocks in order
    kEml,   // 20, 64 or 256 lines of 32 hex digits
    kJson,  // JSON with Card, blocks, SectorKeys ("mfc v2")
    kMct,   // "+Sector: N" headers, hex lines, "--" for bytes not read
    kNfc,   // "Key: value" lines, "Block N: " with "??" for bytes not read
    kKeys,  // the keys A, then the keys B, 6 bytes a sector
};

// How a format says that part of a card was not read.
enum class Marks {
    kSectors,  // only a whole sector, by an all-zero trailer
    kBytes,    // any byte: blocks and keys each
};

// One format's row: its names, what it can hold, how a file of it is
// recognised, and its reader and writer. Each format's file defines its
// row (format_impl.h); formats() lists them.
struct FormatInfo {
    Format format;
    const char* name;         // as --format takes it
    const char* aliases;      // other --format names, space-separated
    const char* extensions;   // space-separated, lower case
    const char* description;  // one line, for the help texts
    // What the format can hold besides plain block data:
    bool blocks;          // card data at all
    Marks unread;         // how it says what was not read
    const char* unread_blocks;  // what a dump of it holds for blocks not read: "as zeros"
    bool identity;        // UID, ATQA and SAK apart from block 0
    bool keys_apart;      // keys of a sector whose trailer was not read
    bool names_size;      // the file says the card's size (else its SAK or its blocks do)
    bool zero_access_unread;  // a trailer of access bytes 00 00 00 00 reads as not read
    bool binary;          // bytes, not text: never onto a terminal
    // Recognised by the first line of a text file that is not blank (its
    // leading blanks cut), or by the whole contents; nullptr where not.
    bool (*by_first_line)(const std::string& line);
    bool (*by_contents)(const Bytes& contents);
    // The reader and the writer (see decode_card, encode_card).
    bool (*read)(const Bytes& in, CardImage* card, std::string* error);
    bool (*write)(const CardImage& card, Bytes* out, std::string* error);
};

// Every format, in the order help texts list them.
const std::vector<FormatInfo>& formats();
const FormatInfo& format_info(Format f);
// "raw|eml|json|mct|nfc|keys"
std::string format_names();
// "raw, eml, json, mct or nfc": the names of the formats that hold card
// data (`dumps`), or of all, or of the dump formats that mark what was not
// read as `marks` says; joined by ", " and `last`.
std::string format_list(bool dumps, const char* last = " or ",
                        std::optional<Marks> marks = std::nullopt);
// "raw (.bin .mfd .dump), eml (.eml), ...": names with their endings.
std::string format_endings(bool dumps);
// Two lines a format, "  NAME (ENDINGS)" and its description indented
// below, for a manual.
std::string format_lines();
std::optional<Format> format_by_name(const std::string& name);
// Every name and alias format_by_name takes, for an option's choices.
std::vector<std::string> format_choices();
// By the file name's ending: "-key.bin" is a key dump, ".bin" a raw dump.
std::optional<Format> format_by_extension(const std::string& path);
// By a text format's first line (an .eml's is a block of 32 hex digits), or
// a size of exactly 320, 1024 or 4096 bytes (raw).
std::optional<Format> format_by_contents(const Bytes& contents);
// The extension, else the contents.
std::optional<Format> detect_format(const std::string& path, const Bytes& contents);
// The format to write `path` in: by extension, raw when it says nothing.
Format output_format(const std::string& path);

// Reads `contents`. False with *error on malformed input; text formats name
// the line. Messages never quote the file's bytes, which may be keys.
// Every reader takes memory in proportion to the file, a few times its
// size at most: text is read a line at a time, and of a JSON file only the
// members read are kept (nesting deeper than 16 levels is refused).
bool decode_card(Format f, const Bytes& contents, CardImage* card, std::string* error);
// Reads the card file at `path` in format `forced`, else the one its name or
// contents say (*format is set to it). False with *error naming the file:
// unreadable, larger than kMaxFileSize (64 MiB) or than the memory there is,
// of no format known, malformed, or holding no card data.
bool read_card_file(const std::string& path, std::optional<Format> forced, CardImage* card,
                    Format* format, std::string* error);
// Writes `card`. False with *error when the format cannot hold it at all
// (no block read for a dump format; no UID for .nfc).
bool encode_card(Format f, const CardImage& card, Bytes* out, std::string* error);
// What of `card` the format cannot keep, one sentence each, for a warning.
std::vector<std::string> not_kept(Format f, const CardImage& card);
// The sectors of which no block was read, in order.
std::vector<int> unread_sectors(const CardImage& card);
// "sector 2", "sectors 2, 5 and 9"
std::string sector_list(const std::vector<int>& sectors);

// ---- key files that are not card dumps, told apart by content ----
// A text file of keys, one a line: its first line that is not a comment
// holds 12 hex digits. A dictionary, whatever its name (Flipper Zero keeps
// its own as .nfc files).
bool looks_like_dictionary(const Bytes& contents);
// Flipper Zero's key cache ("Filetype: Flipper NFC keys"): "Key A sector
// N: " and "Key B sector N: " lines with 6 hex bytes.
bool flipper_key_cache(const Bytes& contents);
bool read_key_cache(const Bytes& contents, CardImage* card, std::string* error);
// A key table as proxmark3 prints it, "| sec | key A | res | key B | res |"
// rows (MifareClassicTool's example key dump is one): res 1 where the key
// was found.
bool key_table(const Bytes& contents);
bool read_key_table(const Bytes& contents, CardImage* card, std::string* error);

}  // namespace pkm::card::formats

#endif
