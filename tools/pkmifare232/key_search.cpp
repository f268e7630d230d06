// Key sources and key search.
#include "key_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

#include "card/formats/file_kind.h"
#include "card/formats/formats.h"
#include "protocol/reader_status.h"
#include "tools/common/terminal.h"

namespace pkm::tools {

namespace {

// The factory (transport) key, a key of zeros, and the card-application
// directory and NFC-forum keys: the default keys, as documented in KEYS.
constexpr const char* kDefaultKeys = "FFFFFFFFFFFF 000000000000 A0A1A2A3A4A5 D3F7D3F7D3F7";

// One line from standard input, without echo on a terminal.
std::string secret_line(const std::string& what) {
    char buf[512];
    bool got;
    {
        QuietInput quiet(STDIN_FILENO, (what + ": ").c_str());
        got = std::fgets(buf, sizeof buf, stdin) != nullptr;
    }
    if (!got) throw Failure{kExitUsage, "no " + what + " on standard input"};
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

Key key_from_text(const std::string& text, const std::string& what) {
    Key k;
    std::string why;
    if (!parse_key(text, &k, &why)) throw Usage{"malformed " + what + ": " + why};
    return k;
}

// All the files of keys and passwords one command reads share the cap of
// one file: four dictionaries at the cap would take four times its memory,
// and their time, before the port is even opened. Files are measured before
// any is read; what standard input or a FIFO brings is counted as it comes.
const char* const kKeyFileOptions[] = {"key-file", "new-key-file", "password-file",
                                       "new-password-file"};
std::size_t g_key_bytes = 0;  // read so far

std::string mib_text(unsigned long long bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1u << 20));
    return buf;
}

std::string cap_text() {
    return "the " + std::to_string(kMaxFileSize >> 20) +
           " MiB that the key files of one command may hold together (the cap of one file)";
}

void check_key_file_sizes(const cli::Parsed& args) {
    unsigned long long total = 0;
    int files = 0;
    for (const char* option : kKeyFileOptions)
        for (const std::string& path : args.all(option)) {
            struct stat st;
            if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            total += static_cast<unsigned long long>(st.st_size);
            ++files;
        }
    if (files > 1 && total > kMaxFileSize)
        throw Failure{kExitFile, "key files: " + std::to_string(files) + " files of " +
                                     mib_text(total) + " together, more than " + cap_text()};
}

// Reads a file of keys or a password within what is left of the cap.
bool read_key_file(const std::string& path, Bytes* contents, std::string* why) {
    if (!read_file(path, contents, why)) return false;
    if (g_key_bytes + contents->size() > kMaxFileSize) {
        *why = "cannot read " + (path == "-" ? std::string("standard input") : path) + ": with it, " +
               mib_text(g_key_bytes + contents->size()) + ", more than " + cap_text();
        contents->clear();
        contents->shrink_to_fit();
        return false;
    }
    g_key_bytes += contents->size();
    return true;
}

// Every key of a key file (a dictionary or a dump); "-" reads standard
// input to its end, as a dictionary.
void keys_from_file(const std::string& path, KeyList* list, bool strict,
                    const std::optional<std::string>& kind) {
    Bytes contents;
    std::string why;
    const bool from_stdin = path == "-";
    bool ok;
    {
        std::optional<QuietInput> quiet;
        if (from_stdin) quiet.emplace(STDIN_FILENO, "keys, one a line (end with Ctrl-D): ");
        ok = read_key_file(path, &contents, &why);
    }
    if (!ok) throw Failure{kExitFile, "key file: " + why};
    const std::string name = from_stdin ? "standard input" : path;
    try {
        // What the file is, by its contents first: a dictionary is one whatever
        // its name (Flipper Zero keeps its own as .nfc files), and so are a
        // Flipper key cache and a key table.
        const auto card_file = [&](const card::CardImage& card) {
            for (const Key& k : card::keys_of(card)) list->add(k, name, 0);
            for (int s = 0; s < card.sectors(); ++s) {
                const card::SectorKeys& k = card.keys[static_cast<std::size_t>(s)];
                if (k.a) list->state(s, kKeyModeA, *k.a);
                if (k.b) list->state(s, kKeyModeB, *k.b);
            }
        };
        // --key-format names the kind where the contents mislead.
        const formats::FileKindOf what =
            kind ? formats::file_kind_by_name(*kind).value_or(
                       formats::FileKindOf{formats::FileKind::kUnknown, std::nullopt})
                 : formats::file_kind(from_stdin ? "" : path, contents);
        const bool cache = what.kind == formats::FileKind::kKeyCache;
        const bool table = what.kind == formats::FileKind::kKeyTable;
        const bool dump = what.kind == formats::FileKind::kCard && *what.format != formats::Format::kRaw;
        if (cache || table || dump) {
            card::CardImage card;
            // A dump in another tool's format gives the keys it knows. A raw
            // dump and a dictionary are told apart below.
            const bool read = cache   ? formats::read_key_cache(contents, &card, &why)
                              : table ? formats::read_key_table(contents, &card, &why)
                                      : formats::decode_card(*what.format, contents, &card, &why);
            if (!read) throw Failure{kExitFile, "key file " + name + ": " + why};
            card_file(card);
            return;
        }
        std::vector<KeyLine> lines;
        SkippedLines skipped;
        if (!key_lines_from_file_contents(contents, &lines, &why, strict ? nullptr : &skipped))
            throw Failure{kExitFile, "key file " + name + ": " + why +
                                         (strict ? " (--strict: a line that is not a key fails the "
                                                   "file)"
                                                 : "")};
        // A raw dump: its trailers' keys, sector by sector.
        card::CardSize size;
        if (lines.size() && lines.front().line == 0 &&
            card::size_from_bytes(static_cast<int>(contents.size()), &size)) {
            card_file(card::image_from_raw(contents.data(), size));
            return;
        }
        for (const SkippedLine& l : skipped.noted)
            std::fprintf(stderr, "%s: warning: key file %s, line %d skipped: %s\n", kProgram,
                         name.c_str(), l.line, l.why.c_str());
        if (skipped.count > skipped.noted.size())
            std::fprintf(stderr, "%s: warning: key file %s: %zu more lines skipped, not named\n",
                         kProgram, name.c_str(), skipped.count - skipped.noted.size());
        if (skipped.count != 0)
            std::fprintf(stderr, "%s: key file %s: %zu keys read, %zu lines skipped\n", kProgram,
                         name.c_str(), lines.size(), skipped.count);
        list->add_lines(lines, name);
    } catch (const std::bad_alloc&) {
        throw Failure{kExitFile, "key file " + name + ": not enough memory to read it"};
    }
}

// The key of a file given for a single secret: exactly one, never the first
// of several.
Key single_key_from_file(const std::string& path, const std::string& what) {
    if (path == "-") return key_from_text(secret_line(what), what);
    Bytes contents;
    std::string why;
    if (!read_key_file(path, &contents, &why)) throw Failure{kExitFile, what + " file: " + why};
    Key k;
    switch (single_key_from_file_contents(contents, &k, &why)) {
        case SingleKeyError::kNone:
            return k;
        case SingleKeyError::kNotOne:
            throw Usage{what + " file " + path + ": " + why};
        case SingleKeyError::kMalformed:
            break;
    }
    throw Failure{kExitFile, what + " file " + path + ": " + why};
}

}  // namespace

void KeyList::append(const Key& k, const std::string& source, int line) {
    if (sources.empty() || sources.back() != source) sources.push_back(source);
    keys.push_back(k);
    origins.push_back({static_cast<uint32_t>(sources.size() - 1), line});
}

void KeyList::add(const Key& k, const std::string& source, int line) {
    const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), k);
    if (at != sorted_.end() && *at == k) return;
    sorted_.insert(at, k);
    append(k, source, line);
}

void KeyList::add_lines(const std::vector<KeyLine>& lines, const std::string& source) {
    const auto before = static_cast<std::ptrdiff_t>(sorted_.size());
    keys.reserve(keys.size() + lines.size());
    origins.reserve(origins.size() + lines.size());
    sorted_.reserve(sorted_.size() + lines.size());
    for (const KeyLine& k : lines) {
        if (std::binary_search(sorted_.begin(), sorted_.begin() + before, k.key)) continue;
        append(k.key, source, k.line);
        sorted_.push_back(k.key);
    }
    std::sort(sorted_.begin() + before, sorted_.end());
    std::inplace_merge(sorted_.begin(), sorted_.begin() + before, sorted_.end());
}

Key single_secret(const cli::Parsed& args, const std::string& name, const std::string& what,
                  const char* env, const char* fallback) {
    if (args.has(name) && args.has(name + "-file"))
        throw Usage{"give --" + name + " or --" + name + "-file, not both"};
    for (const std::string& option : {name, name + "-file"})
        if (args.all(option).size() > 1)
            throw Usage{"give --" + option + " once: the " + what + " is a single key"};
    if (auto v = args.last(name)) return key_from_text(*v, what);
    if (auto f = args.last(name + "-file")) {
        check_key_file_sizes(args);
        return single_key_from_file(*f, what);
    }
    if (env)
        if (const char* e = std::getenv(env); e && *e) return key_from_text(e, what + " in " + env);
    if (!fallback) throw Usage{"give the " + what + " with --" + name + " or --" + name + "-file"};
    return key_from_text(fallback, what);
}

KeyList card_keys(const cli::Parsed& args) {
    KeyList list;
    // Standard input holds one thing: a key list read to its end leaves
    // nothing for a single secret read from it.
    const auto& files = args.all("key-file");
    if (std::count(files.begin(), files.end(), "-") > 0)
        for (const char* single : {"new-key-file", "password-file", "new-password-file"})
            if (args.last(single) == std::string("-"))
                throw Usage{std::string("--key-file - reads all of standard input; give --") +
                            single + " a file"};
    if (std::count(files.begin(), files.end(), "-") > 1)
        throw Usage{"give --key-file - once: it reads all of standard input"};
    // --key values first, then --key-file contents, as documented.
    int n = 0;
    for (const std::string& k : args.all("key")) list.add(key_from_text(k, "key"), "--key", ++n);
    // Then the default keys, before the files: the factory key (a card's
    // untouched sectors keep it), 000000000000 (a real key, common on
    // cards) and the card-application directory and NFC-forum keys, the
    // usual first tries; $PKMIFARE232_KEY replaces them. A search through
    // a long dictionary thus finds a factory sector at once. Each item is a
    // whole key, so that a mistyped one is refused instead of regrouped with
    // its neighbour into other keys.
    const char* env = std::getenv("PKMIFARE232_KEY");
    const bool from_env = env && *env;
    std::vector<Key> keys;
    std::string why;
    if (!parse_key_list(from_env ? env : kDefaultKeys, &keys, &why))
        throw Usage{"malformed PKMIFARE232_KEY: " + why +
                    " (keys of 12 hex digits, separated by commas or spaces)"};
    n = 0;
    for (const Key& k : keys) list.add(k, from_env ? "PKMIFARE232_KEY" : "default key", ++n);
    check_key_file_sizes(args);
    for (const std::string& f : files)
        keys_from_file(f, &list, args.has("strict"), args.last("key-format"));
    return list;
}

std::vector<int> key_modes(const cli::Parsed& args, const char* fallback) {
    const std::string t = args.last("key-type").value_or(fallback);
    if (t == "A" || t == "a") return {kKeyModeA};
    if (t == "B" || t == "b") return {kKeyModeB};
    if (t == "AB" || t == "ab") return {kKeyModeA, kKeyModeB};
    if (t == "BA" || t == "ba") return {kKeyModeB, kKeyModeA};
    throw Usage{"--key-type wants A, B or AB, not '" + t + "'"};
}

const char* mode_name(int mode) { return mode == kKeyModeB ? "B" : "A"; }

// Shows a long key search on a terminal: which key of how many, and about
// how long the rest takes at the pace so far.
namespace {

class KeyProgress {
public:
    KeyProgress(std::string what, std::size_t total)
        : what_(std::move(what)),
          total_(total),
          on_(total >= kMinKeys && isatty(STDERR_FILENO)),
          start_(std::chrono::steady_clock::now()) {}
    ~KeyProgress() {
        if (shown_) std::fputs("\r\033[K", stderr);
    }
    void show(std::size_t n, int mode) {
        if (!on_) return;
        const double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        std::string left;
        if (n > 1) {
            const double rest = spent / static_cast<double>(n - 1) * static_cast<double>(total_ - n + 1);
            char buf[48];
            if (rest >= 90)
                std::snprintf(buf, sizeof buf, ", about %.0f min left", rest / 60);
            else
                std::snprintf(buf, sizeof buf, ", about %.0f s left", rest);
            left = buf;
        }
        std::fprintf(stderr, "\r\033[K%s: key %zu of %zu as key %s%s", what_.c_str(), n, total_,
                     mode == kKeyModeB ? "B" : "A", left.c_str());
        std::fflush(stderr);
        shown_ = true;
    }

private:
    static constexpr std::size_t kMinKeys = 8;  // shorter searches are over in a moment
    std::string what_;
    std::size_t total_;
    bool on_, shown_ = false;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

namespace {

// The key that authenticated in the last search whose answer was "the
// access bits forbid this": the message names it.
KeyChoice g_authenticated;

// How far a result got: an authenticated key the access bits stopped (0x18)
// tells more than a key that did not open the sector (0x11).
int telling(uint8_t r) { return r == protocol::kStatusNotAllowed ? 2 : 1; }

}  // namespace

uint8_t try_keys(const std::vector<Key>& keys, const std::vector<int>& modes, KeyChoice* preferred,
                  const std::function<uint8_t(const Key&, int)>& op, const std::string& what) {
    uint8_t best = 0;
    g_authenticated = KeyChoice{};
    const auto note = [&](uint8_t r, std::size_t i, int mode) {
        if (best == 0 || telling(r) > telling(best)) {
            best = r;
            if (r == protocol::kStatusNotAllowed) g_authenticated = KeyChoice{i, keys[i], mode, true};
        }
    };
    KeyProgress progress(what.empty() ? "trying keys" : what, keys.size() * modes.size());
    std::size_t n = 0;
    std::size_t first = keys.size();
    if (preferred->valid &&
        std::find(modes.begin(), modes.end(), preferred->mode) != modes.end())
        first = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), preferred->key) -
                                         keys.begin());
    if (first < keys.size()) {
        progress.show(++n, preferred->mode);
        const uint8_t r = op(keys[first], preferred->mode);
        if (r == 0) {
            preferred->index = first;
            return 0;
        }
        if (!key_could_help(r)) return r;
        note(r, first, preferred->mode);
    }
    for (int mode : modes)
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i == first && preferred->mode == mode) continue;
            progress.show(++n, mode);
            const uint8_t r = op(keys[i], mode);
            if (r == 0) {
                *preferred = KeyChoice{i, keys[i], mode, true};
                return 0;
            }
            if (!key_could_help(r)) return r;
            note(r, i, mode);
        }
    return best;
}

namespace {

std::string tried_text(uint8_t r, std::size_t count, const std::vector<int>& modes,
                       const std::string& source) {
    if (!key_could_help(r)) return "";
    std::string s = " (tried " + std::to_string(count) + (count == 1 ? " key" : " keys") + " as key ";
    for (std::size_t i = 0; i < modes.size(); ++i)
        s += (i ? " and " : "") + std::string(mode_name(modes[i]));
    if (r == protocol::kStatusNotAllowed && g_authenticated.valid)
        s += "; key " + std::to_string(g_authenticated.index + 1) + " of them" + source +
             " authenticated as key " + mode_name(g_authenticated.mode) +
             ", and the access bits forbid this with it";
    return s + ")";
}

}  // namespace

std::string tried(uint8_t r, const std::vector<Key>& keys, const std::vector<int>& modes) {
    return tried_text(r, keys.size(), modes, "");
}

std::string tried(uint8_t r, const KeyList& list, const std::vector<int>& modes) {
    std::string source;
    if (r == protocol::kStatusNotAllowed && g_authenticated.valid &&
        g_authenticated.index < list.keys.size()) {
        const KeyList::Origin& o = list.origins[g_authenticated.index];
        source = " (" + list.source_of(g_authenticated.index) +
                 (o.line > 0 && list.source_of(g_authenticated.index) != "--key"
                      ? " line " + std::to_string(o.line)
                      : "") +
                 ")";
    }
    return tried_text(r, list.keys.size(), modes, source);
}

Json key_origin(const KeyList& list, std::size_t index) {
    Json j;
    j.num("index", static_cast<long>(index));
    const KeyList::Origin& o = list.origins[index];
    j.str("source", list.source_of(index));
    if (o.line > 0)
        j.num("line", o.line);
    else
        j.null("line");
    return j;
}



// The key of type `mode` for sector `s`, found by reading its trailer with
// each key: the one the key files state for the sector first, then the
// others, the one found last for this type first. Fails only where the
// line does.
std::optional<Key> find_sector_key(Context& ctx, const KeyList& list, int s, int mode,
                                   KeyChoice* last, const std::string& command, uint8_t* shown) {
    const int trailer = trailer_of(s);
    uint8_t data[96] = {};
    int32_t got = 0;
    const auto read = [&](const Key& k, int m) {
        got = kBlockSize;
        return call_read(ctx, trailer, 1, 0, m, k, &got, data);
    };
    const std::string what = "sector " + std::to_string(s) + " key " + mode_name(mode);
    if (const std::optional<Key> stated = list.stated_for(s, mode)) {
        KeyChoice one;
        const uint8_t r = try_keys({*stated}, {mode}, &one, read, what);
        if (r == 0) {
            if (shown) std::memcpy(shown, data, kBlockSize);
            return stated;
        }
        if (!key_could_help(r)) fail_result(r, command + ": " + what);
    }
    const uint8_t r = try_keys(list.keys, {mode}, last, read, what);
    if (r == 0) {
        if (shown) std::memcpy(shown, data, kBlockSize);
        return list.keys[last->index];
    }
    if (!key_could_help(r)) fail_result(r, command + ": " + what);
    return std::nullopt;
}

}  // namespace pkm::tools
