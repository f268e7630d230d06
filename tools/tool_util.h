// Pieces shared by the command-line tools and unit-tested on their own:
// hex parsing, keys, 1K card layout and sector trailers, files written
// atomically, and the tools' exit codes.
#ifndef PKM_TOOLS_TOOL_UTIL_H
#define PKM_TOOLS_TOOL_UTIL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pkm::tools {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 6>;

// ---- card layout (1K card: 16 sectors of 4 blocks of 16 bytes) ----
constexpr int kBlocks = 64;
constexpr int kBlockSize = 16;
constexpr int kCardSize = kBlocks * kBlockSize;
constexpr int kBlocksPerSector = 4;
constexpr int kSectors = kBlocks / kBlocksPerSector;

inline int sector_of(int block) { return block / kBlocksPerSector; }
inline int first_block(int sector) { return sector * kBlocksPerSector; }
inline int trailer_of(int sector) { return sector * kBlocksPerSector + 3; }
inline bool is_trailer(int block) { return block % kBlocksPerSector == 3; }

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
    kExitUnsafe = 5,        // refused: trailer would brick or lock a sector, block 0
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
// Reads keys from the contents of a key file: either text with one hex key
// per line (blank lines and '#' comments allowed), or a raw 1K dump, whose
// trailers give key A and key B of each sector (all-zero key A, which is
// what a card shows in place of a hidden key, is skipped). Duplicates are
// dropped, order kept. False with *error on a malformed line (the line
// number is named, its text is not).
bool keys_from_file_contents(const Bytes& contents, std::vector<Key>* keys, std::string* error);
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
// Access bits live in trailer bytes 6..8: byte 6 holds ~C2 (high nibble) and
// ~C1 (low), byte 7 C1 and ~C3, byte 8 C3 and C2; bit i of each nibble
// belongs to block i of the sector.
struct AccessBits {
    uint8_t c[4];  // per block 0..3: C1 << 2 | C2 << 1 | C3
};
// True when every nibble is the inverse of its partner; *out filled then.
bool decode_access_bits(const uint8_t* trailer, AccessBits* out);
void encode_access_bits(const AccessBits& bits, uint8_t* trailer);
// The trailer's own condition (block 3) lets nothing ever change the access
// bits again: the sector's configuration is frozen for good.
bool access_bits_frozen(const AccessBits& bits);

enum class TrailerVerdict {
    kOk,
    kInvalidAccessBits,  // a real card makes the sector unusable for good
    kFrozen,             // access bits can never be written again
    kHiddenKeyA,         // key A is all zero: most likely copied from a read
};
TrailerVerdict check_trailer(const uint8_t* trailer);
const char* trailer_verdict_message(TrailerVerdict v);
// "transport configuration" style description of the trailer condition.
std::string describe_access(const AccessBits& bits);

// ---- files ----
// Reads the whole file. False with *error ("cannot open FILE: reason").
bool read_file(const std::string& path, Bytes* out, std::string* error);
// Writes to a temporary file next to `path`, syncs it, renames it over
// `path`: the file is either complete or untouched.
bool write_file_atomic(const std::string& path, const uint8_t* data, std::size_t len,
                       std::string* error);

}  // namespace pkm::tools

#endif
