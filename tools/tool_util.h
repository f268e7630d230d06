// Pieces shared by the command-line tools and unit-tested on their own:
// hex parsing, key files, sector trailer checks, reading files, and the
// tools' exit codes. Card images and their file formats are formats/. The card layout
// itself is protocol/card.h; writing outputs is output_file.h.
#ifndef PKM_TOOLS_TOOL_UTIL_H
#define PKM_TOOLS_TOOL_UTIL_H

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/card.h"

namespace pkm::tools {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 6>;

// ---- card layout: the card model's (protocol/card.h) ----
using protocol::card::AccessBits;
using protocol::card::decode_access_bits;
using protocol::card::encode_access_bits;
using protocol::card::first_block;
using protocol::card::is_trailer;
using protocol::card::kBlocks;
using protocol::card::kBlockSize;
using protocol::card::kBlocksPerSector;
using protocol::card::kSectors;
using protocol::card::sector_of;
using protocol::card::trailer_of;
constexpr int kCardSize = protocol::card::kSize;

// Key modes understood by the reader.
constexpr int kKeyModeA = 0;
constexpr int kKeyModeB = 4;

// ---- exit codes (documented in pkmifare232 --help and README.md) ----
enum Exit : int {
    kExitOk = 0,
    kExitFailure = 1,       // anything not listed below
    kExitUsage = 2,         // unknown option, malformed value, missing argument
    kExitFile = 3,          // file missing, unreadable, of the wrong size, not writable
    kExitPort = 4,          // the port could not be opened
    kExitUnsafe = 5,        // refused: trailer would brick or lock a sector, block 0,
                            // a key that cannot be known, another card
    kExitPartial = 6,       // dump written, but some sectors could not be read
    kExitNotOpen = 10,      // result 1
    kExitBadReply = 11,     // result 2
    kExitWriteFailed = 12,  // result 3
    kExitNoAnswer = 13,     // result 4
    kExitBadAnswer = 14,    // result 6
    kExitBadArgs = 15,      // result 7
    kExitRefused = 16,      // result 255
    kExitStatus = 20,       // the reader's own nonzero status (card refused the request)
};

// Maps a library result code to the exit code above (0 for 0).
int exit_for_result(uint8_t result);

// ---- hex ----
// Parses hex digits, ignoring spaces, tabs, ':', '-' and '.' between byte
// pairs and an optional leading "0x". False (and *error set, without
// repeating the input, which may be a secret) on anything else or an odd
// digit count.
bool parse_hex(const std::string& text, Bytes* out, std::string* error);
// Parses exactly 6 bytes.
bool parse_key(const std::string& text, Key* out, std::string* error);
// "01 02 03"
std::string hex(const uint8_t* data, std::size_t len, const char* sep = " ");
inline std::string hex(const Bytes& b, const char* sep = " ") {
    return hex(b.data(), b.size(), sep);
}
// Parses a decimal number (or 0x-prefixed hex) in [lo, hi].
bool parse_int(const std::string& text, long lo, long hi, long* out);

// ---- keys ----
// Reads keys from the contents of a key file: either a dictionary, text
// with one hex key per line, or a raw 1K dump, whose trailers give key A
// and key B of each sector (all-zero keys, which is what a card shows in
// place of a hidden key, are skipped). A dictionary may hold '#' comments
// anywhere on a line, with any bytes in them (UTF-8 included), blank lines,
// CRLF line ends, trailing spaces and a UTF-8 byte order mark. Duplicates
// are dropped, order kept. False with *error on a malformed line (the line
// number is named, its text is not).
bool keys_from_file_contents(const Bytes& contents, std::vector<Key>* keys, std::string* error);
// The same, with where each key is: its line in a dictionary (1 = the
// first), or 0 for a key taken from a dump.
struct KeyLine {
    Key key;
    int line;
};
bool key_lines_from_file_contents(const Bytes& contents, std::vector<KeyLine>* keys,
                                  std::string* error);
// The one key of a file given for a single secret (a new key, a reader
// password): exactly one key line. A card dump or a second key line is an
// error rather than a silent choice of the first.
enum class SingleKeyError {
    kNone,
    kMalformed,  // not a key file, or a line that is not a key
    kNotOne,     // a card dump, or more than one key line
};
SingleKeyError single_key_from_file_contents(const Bytes& contents, Key* key, std::string* error);
// A list of keys such as an environment variable holds: items separated by
// whitespace or commas, each exactly 12 hex digits. False with *error (the
// item's position, never its text) otherwise, or when there is no item.
bool parse_key_list(const std::string& text, std::vector<Key>* keys, std::string* error);
void add_unique(std::vector<Key>* keys, const Key& key);

// ---- sector trailers ----
using protocol::card::access_bits_frozen;

enum class TrailerVerdict {
    kOk,
    kInvalidAccessBits,  // a real card makes the sector unusable for good
    kFrozen,             // access bits can never be written again
    kHiddenKeyA,         // key A is all zero: most likely copied from a read
    kHiddenKeyB,         // key B is all zero where the card would hide it: likewise
};
// `zero_key_known`: the user gave 00 00 00 00 00 00 as a key, so zeros may
// be meant.
TrailerVerdict check_trailer(const uint8_t* trailer, bool zero_key_known = false);
const char* trailer_verdict_message(TrailerVerdict v);
// "transport configuration" style description of the trailer condition.
std::string describe_access(const AccessBits& bits);

// ---- files ----
// Reads the whole file ("-": standard input). False with *error ("cannot
// open FILE: reason"), also for a file too big for any file this tool
// reads (kMaxFileSize).
constexpr std::size_t kMaxFileSize = 64u << 20;
bool read_file(const std::string& path, Bytes* out, std::string* error);

}  // namespace pkm::tools

#endif
