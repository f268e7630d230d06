// Where card keys and single secrets come from, and the search for the key
// that opens a sector.
#ifndef PKM_TOOLS_PKMIFARE232_KEY_SEARCH_H
#define PKM_TOOLS_PKMIFARE232_KEY_SEARCH_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "card/key_file.h"
#include "tool.h"

namespace pkm::tools {

// Card keys in the order they are tried, each with where it came from (for
// --json and messages; never the key itself). A dictionary may hold millions
// of keys: a key costs some 20 bytes here, its source named once.
class KeyList {
public:
    struct Origin {
        uint32_t source;  // in sources
        int line;         // line of the file, item of the list; 0 for a dump's trailers
    };
    std::vector<Key> keys;
    std::vector<Origin> origins;
    std::vector<std::string> sources;  // a file, "--key", "PKMIFARE232_KEY", "standard input"
    // The key A and key B that card files (dumps, key dumps, key caches,
    // key tables) state for each sector, the first file's where several do:
    // tried first on that sector, before the list.
    std::array<std::array<std::optional<Key>, 2>, card::kMaxSectors> stated{};

    void add(const Key& k, const std::string& source, int line);
    // The keys of one file, each there once (key_lines_from_file_contents).
    void add_lines(const std::vector<KeyLine>& lines, const std::string& source);
    bool has(const Key& k) const { return std::binary_search(sorted_.begin(), sorted_.end(), k); }
    const std::string& source_of(std::size_t index) const { return sources[origins[index].source]; }
    // Whether the user gave `k` (an option, a file, $PKMIFARE232_KEY), not
    // only the default keys: a key of zeros the user gave may be meant in a
    // trailer; the default list's is only a guess to try.
    bool given(const Key& k) const {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == k) return source_of(i) != "default key";
        return false;
    }
    void state(int sector, int mode, const Key& k) {
        auto& slot = stated[static_cast<std::size_t>(sector)][mode == kKeyModeB ? 1 : 0];
        if (!slot) slot = k;
    }
    std::optional<Key> stated_for(int sector, int mode) const {
        if (sector < 0 || sector >= card::kMaxSectors) return std::nullopt;
        return stated[static_cast<std::size_t>(sector)][mode == kKeyModeB ? 1 : 0];
    }

private:
    void append(const Key& k, const std::string& source, int line);
    std::vector<Key> sorted_;  // the keys, for has()
};

// The key that opened the last sector; tried first on the next one, by
// value, as the next sector's list may differ.
struct KeyChoice {
    std::size_t index = 0;  // in the list last searched
    Key key{};
    int mode = kKeyModeA;
    bool valid = false;
};

// Card keys in order: --key, --key-file (dictionaries and dumps of every
// format), then $PKMIFARE232_KEY or the transport key.
KeyList card_keys(const cli::Parsed& args);
// A single secret: --NAME HEX, --NAME-file FILE, else the environment
// variable, else the fallback (nullptr: required).
Key single_secret(const cli::Parsed& args, const std::string& name, const std::string& what,
                  const char* env, const char* fallback);
// --key-type as key modes, `fallback` when not given.
std::vector<int> key_modes(const cli::Parsed& args, const char* fallback);
const char* mode_name(int mode);

// Tries op(key, mode) with each key and mode, the one that worked last
// first, until a result other than a key refusal comes back; returns it,
// or, when every key was refused, the most telling refusal (see tried()).
// `what` names the search on a terminal.
uint8_t try_keys(const std::vector<Key>& keys, const std::vector<int>& modes, KeyChoice* preferred,
                  const std::function<uint8_t(const Key&, int)>& op, const std::string& what = "");
// "(tried 2 keys as key A and B)" when the keys were the problem, else "".
// Of the keys tried, the most telling refusal is returned: "the access bits
// forbid this" (a key authenticated) before "the key does not open the
// sector"; tried() then names the key that authenticated (by its place in
// the list, and with a KeyList by its source; never its value).
std::string tried(uint8_t r, const std::vector<Key>& keys, const std::vector<int>& modes);
std::string tried(uint8_t r, const KeyList& list, const std::vector<int>& modes);
// Where a key came from, for --json (an "origin" object): its place in the
// list tried, its file (or option) and line (null for a dump's trailers).
Json key_origin(const KeyList& list, std::size_t index);

// The key of type `mode` that opens sector `s`, found by reading its
// trailer: the key the files state for the sector first, then the list,
// the one found last for this type (*last) first. The trailer as read goes
// to `shown` (16 bytes) where given. Fails only where the line does.
std::optional<Key> find_sector_key(Context& ctx, const KeyList& list, int s, int mode,
                                   KeyChoice* last, const std::string& command,
                                   uint8_t* shown = nullptr);

}  // namespace pkm::tools

#endif
