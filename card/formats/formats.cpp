// The table of formats, choosing one for a file, and what each cannot keep.
#include "card/formats/formats.h"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <new>
#include <sstream>

#include "card/formats/file_kind.h"
#include "card/model/card_types.h"
#include "card/formats/format_impl.h"
#include "card/read_file.h"

namespace pkm::card::formats {

namespace fi = impl;

// Each format's row, defined in its own file beside its reader and writer
// (a constant, so it is there before any code runs).
namespace impl {
extern const FormatInfo kRawFormat;      // raw.cpp
extern const FormatInfo kEmlFormat;      // eml.cpp
extern const FormatInfo kJsonFormat;     // json.cpp
extern const FormatInfo kMctFormat;      // mct.cpp
extern const FormatInfo kNfcFormat;      // nfc.cpp
extern const FormatInfo kKeyDumpFormat;  // key_dump.cpp
}  // namespace impl

const std::vector<FormatInfo>& formats() {
    // In the order help texts list them.
    static const std::vector<FormatInfo> table = {fi::kRawFormat, fi::kEmlFormat, fi::kJsonFormat,
                                                  fi::kMctFormat, fi::kNfcFormat,
                                                  fi::kKeyDumpFormat};
    return table;
}

const FormatInfo& format_info(Format f) {
    for (const FormatInfo& info : formats())
        if (info.format == f) return info;
    // Reached only for a value with no row in the table; the first row stands in so that a
    // reference can still be returned.
    return formats().front();
}

std::string format_names() {
    std::string s;
    for (const FormatInfo& info : formats()) s += (s.empty() ? "" : "|") + std::string(info.name);
    return s;
}

namespace {
std::vector<const FormatInfo*> listed(bool dumps, std::optional<Marks> marks = std::nullopt) {
    std::vector<const FormatInfo*> out;
    for (const FormatInfo& info : formats())
        if ((info.blocks || !dumps) && (!marks || (info.blocks && info.unread == *marks)))
            out.push_back(&info);
    return out;
}

std::string joined(const std::vector<std::string>& items, const char* last) {
    std::string s;
    for (std::size_t i = 0; i < items.size(); ++i)
        s += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
    return s;
}
}  // namespace

std::string format_list(bool dumps, const char* last, std::optional<Marks> marks) {
    std::vector<std::string> names;
    for (const FormatInfo* info : listed(dumps, marks)) names.push_back(info->name);
    return joined(names, last);
}

std::string format_endings(bool dumps) {
    std::vector<std::string> items;
    for (const FormatInfo* info : listed(dumps))
        items.push_back(std::string(info->name) + " (" + info->extensions + ")");
    return joined(items, ", ");
}

std::string format_lines() {
    std::string s;
    for (const FormatInfo& info : formats())
        s += std::string("  ") + info.name + " (" + info.extensions + ")\n      " + info.description +
             "\n";
    return s;
}

namespace {
std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 127, hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The size test comes first because the subtraction would wrap around for a tail longer than the
// string.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Splits on any run of whitespace; a text without words gives an empty list.
std::vector<std::string> words(const char* text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}
}  // namespace

bool looks_like_dictionary(const Bytes& contents) {
    fi::LineReader lines(contents);
    for (fi::Line line; lines.next(&line);) {
        // Cuts a comment at the end of the line too: "00112233AABB # door" is left with the 12
        // digits and a blank. Without a '#', find gives npos and the whole line stays.
        std::string t = line.text.substr(0, line.text.find('#'));
        // Drops leading blanks and the bytes of a UTF-8 byte order mark. On a line with nothing
        // else, find gives npos and everything is erased.
        t.erase(0, t.find_first_not_of(" \t\xEF\xBB\xBF"));
        // LineReader has cut the line's own end, but removing a comment can expose new blanks. For
        // an empty string npos + 1 wraps to 0, which erases nothing.
        t.erase(t.find_last_not_of(" \t\r") + 1);
        if (t.empty()) continue;
        // The first line that is not a comment decides.
        return t.size() == 12 && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    }
    return false;
}

bool flipper_key_cache(const Bytes& contents) {
    fi::LineReader lines(contents);
    for (fi::Line line; lines.next(&line);) {
        // Comments and empty lines may come before the header; the first other line decides, and
        // it must match in full.
        if (line.text.empty() || line.text[0] == '#') continue;
        return line.text == "Filetype: Flipper NFC keys";
    }
    return false;
}

std::optional<Format> format_by_name(const std::string& name) {
    // Only the given name is lowered, so names and aliases in the table must be lower case to be
    // found: "BIN" becomes "bin" and gives raw.
    const std::string n = lower(name);
    for (const FormatInfo& info : formats()) {
        if (n == info.name) return info.format;
        for (const std::string& alias : words(info.aliases))
            if (n == alias) return info.format;
    }
    return std::nullopt;
}

std::vector<std::string> format_choices() {
    std::vector<std::string> all;
    for (const FormatInfo& info : formats()) {
        all.push_back(info.name);
        for (const std::string& alias : words(info.aliases)) all.push_back(alias);
    }
    return all;
}

std::optional<Format> format_by_extension(const std::string& path) {
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is taken as
    // the name.
    const std::string name = lower(path.substr(path.find_last_of('/') + 1));
    // The longest ending wins: "-key.bin" before ".bin".
    std::optional<Format> best;
    // For "card-key.bin", ".bin" matches raw with length 4, then "-key.bin" replaces it with
    // length 8. The name must be longer than the ending, so a file called just ".bin" matches
    // nothing.
    std::size_t best_len = 0;
    for (const FormatInfo& info : formats())
        for (const std::string& ext : words(info.extensions))
            if (ext.size() > best_len && name.size() > ext.size() && ends_with(name, ext)) {
                best = info.format;
                best_len = ext.size();
            }
    return best;
}

std::optional<Format> format_by_contents(const Bytes& contents) {
    fi::LineReader lines(contents);
    for (fi::Line line; lines.next(&line);) {
        std::string t = line.text;
        t.erase(0, t.find_first_not_of(" \t\xEF\xBB\xBF"));
        if (t.empty()) continue;
        for (const FormatInfo& info : formats())
            if (info.by_first_line && info.by_first_line(t)) return info.format;
        if (t[0] != '#') break;  // a comment may come before the Flipper header
    }
    for (const FormatInfo& info : formats())
        if (info.by_contents && info.by_contents(contents)) return info.format;
    return std::nullopt;
}

std::optional<Format> detect_format(const std::string& path, const Bytes& contents) {
    // The ending wins even where the contents would say otherwise; contents are consulted only
    // when the name matches no format.
    if (auto f = format_by_extension(path)) return f;
    return format_by_contents(contents);
}

Format output_format(const std::string& path) {
    return format_by_extension(path).value_or(Format::kRaw);
}

bool decode_card(Format f, const Bytes& contents, CardImage* card, std::string* error) {
    return format_info(f).read(contents, card, error);
}

bool read_card_file(const std::string& path, std::optional<Format> forced, CardImage* card,
                    Format* format, std::string* error) {
    Bytes contents;
    if (!read_file(path, &contents, error)) return false;
    // A key file where a card file is wanted: said as such, whatever its
    // name (Flipper's dictionaries end in .nfc).
    const FileKindOf kind = forced ? FileKindOf{FileKind::kCard, forced} : file_kind(path, contents);
    if (kind.kind != FileKind::kCard && kind.kind != FileKind::kUnknown) {
        *error = path + ": " + file_kind_words(kind.kind) +
                 ", not a card dump; give it with --key-file";
        return false;
    }
    const std::optional<Format> f = kind.format;
    if (!f) {
        *error = path + ": neither its name nor its contents say its format (" + format_names() +
                 "); --format names it";
        return false;
    }
    *format = *f;
    std::string why;
    bool read;
    try {
        read = decode_card(*f, contents, card, &why);
    } catch (const std::bad_alloc&) {
        read = false;
        why = "not enough memory to read it";
    }
    if (!read) {
        *error = path + " (" + format_info(*f).name + "): " + why;
        return false;
    }
    return true;
}

bool encode_card(Format f, const CardImage& card, Bytes* out, std::string* error) {
    if (format_info(f).blocks && card.none_read()) {
        *error = "no block of the card was read: nothing to write as a " +
                 std::string(format_info(f).name) + " dump";
        return false;
    }
    return format_info(f).write(card, out, error);
}

// Expects at least one sector: an empty list would give "sectors " and nothing after it.
std::string sector_list(const std::vector<int>& sectors) {
    std::string s = sectors.size() == 1 ? "sector " : "sectors ";
    // The separator goes before each number but the first, and the last one gets " and ": 2, 5, 9
    // becomes "sectors 2, 5 and 9".
    for (std::size_t i = 0; i < sectors.size(); ++i)
        s += (i == 0 ? "" : i + 1 == sectors.size() ? " and " : ", ") + std::to_string(sectors[i]);
    return s;
}

std::vector<int> unread_sectors(const CardImage& card) {
    std::vector<int> unread;
    for (int s = 0; s < card.sectors(); ++s) {
        bool any = false;
        for (int b = first_block(s); b <= trailer_of(s); ++b)
            any |= card.read.test(static_cast<std::size_t>(b));
        // One block read, trailer or data, is enough to keep a sector off the list.
        if (!any) unread.push_back(s);
    }
    return unread;
}

std::vector<std::string> not_kept(Format f, const CardImage& card) {
    const FormatInfo& info = format_info(f);
    const bool by_sector = info.unread == Marks::kSectors;
    std::vector<std::string> lost;
    std::vector<int> zeroed, dropped, unknown_keys, keys_apart;
    for (int s = 0; s < card.sectors(); ++s) {
        const bool trailer = card.read.test(static_cast<std::size_t>(trailer_of(s)));
        bool data_read = false, data_unread = false;
        for (int b = first_block(s); b < trailer_of(s); ++b)
            (card.read.test(static_cast<std::size_t>(b)) ? data_read : data_unread) = true;
        // A sector counts as read by its trailer where only sectors are marked.
        if (by_sector && trailer && data_unread) zeroed.push_back(s);
        if (by_sector && !trailer && data_read) dropped.push_back(s);
        const SectorKeys& k = card.keys[static_cast<std::size_t>(s)];
        if ((trailer || !info.blocks) && (!k.a || !k.b)) unknown_keys.push_back(s);
        if (!trailer && (k.a || k.b)) keys_apart.push_back(s);
    }
    if (!info.blocks) {
        if (!card.none_read()) lost.push_back("the card data is left out: the file holds keys only");
    } else {
        if (!zeroed.empty())
            lost.push_back("blocks not read (" + sector_list(zeroed) + ") are written as zeros");
        if (!dropped.empty())
            lost.push_back("the blocks of " + sector_list(dropped) +
                           ", whose trailers were not read, are left out");
    }
    if (by_sector && !unknown_keys.empty())
        lost.push_back("keys not known (" + sector_list(unknown_keys) + ") are written as zeros");
    if (!info.keys_apart && !keys_apart.empty())
        lost.push_back("the keys of " + sector_list(keys_apart) +
                       ", whose trailers were not read, are left out");
    // Where the file names no size (JSON, MCT), a reader takes the one its
    // SAK names, else the smallest that holds its blocks: a Mini without
    // its SAK, or a 4K card read only in its first sectors, is not kept.
    if (!info.names_size) {
        int highest = 0;
        for (int s = 0; s < card.sectors(); ++s)
            if (fi::sector_known(card, s)) highest = first_block(s);
        if (size_for(card, highest) != card.size)
            lost.push_back(std::string("the card's size (") + card.geometry().name +
                           ") is not kept: the file names no SAK of that size, and its blocks "
                           "fit a " + geometry(size_for(card, highest)).name +
                           " card");
    }
    // A key known to be zeros reads back from a format without marks as a
    // key not known: there, zeros are what a card shows for a hidden key.
    if (by_sector && info.blocks) {
        std::vector<int> zero_keys;
        for (int s = 0; s < card.sectors(); ++s) {
            const SectorKeys& k = card.keys[static_cast<std::size_t>(s)];
            if ((k.a && *k.a == Key{}) || (k.b && *k.b == Key{})) zero_keys.push_back(s);
        }
        if (!zero_keys.empty())
            lost.push_back("keys of zeros (" + sector_list(zero_keys) +
                           ") read back as not known: this format cannot say that zeros are "
                           "meant");
    }
    // A JSON Card that says what block 0 holds says nothing of the answer
    // (some writers copy it from there): such an answer reads back as the
    // size's own.
    if (f == Format::kJson) {
        CardIdentity b0;
        const bool block0 = identity_from_block0(card, &b0);
        if (block0 && card.sak && b0.sak == *card.sak)
            lost.push_back("the SAK " + hex_digits(&*card.sak, 1) +
                           " the card answers reads back as not known: block 0 holds the same "
                           "byte, and a JSON Card that says what block 0 holds may be a copy "
                           "of it");
        if (block0 && card.atqa && b0.atqa == *card.atqa)
            lost.push_back("the ATQA the card answers reads back as not known: block 0 holds "
                           "the same bytes, and a JSON Card that says what block 0 holds may "
                           "be a copy of it");
    }
    // A read trailer of zero access bytes is proxmark3's mark of a trailer
    // it could not read: a JSON file cannot hold it as read.
    if (info.zero_access_unread) {
        std::vector<int> zero_access;
        for (int s = 0; s < card.sectors(); ++s) {
            const uint8_t* t = card.block(trailer_of(s));
            if (card.read.test(static_cast<std::size_t>(trailer_of(s))) &&
                std::all_of(t + 6, t + 10, [](uint8_t c) { return c == 0; }))
                zero_access.push_back(s);
        }
        if (!zero_access.empty())
            lost.push_back("the trailers of " + sector_list(zero_access) +
                           ", whose access bytes are 00 00 00 00, read back as not read (the "
                           "mark proxmark3 gives a trailer it could not read)");
    }
    if (info.blocks && !info.identity) {
        // Only block 0 carries the identity here: what the file gave apart
        // from it, all of it or part, is lost where block 0 does not say
        // the same.
        CardIdentity b0;
        const bool block0 = identity_from_block0(card, &b0);
        std::vector<std::string> names;
        if (!card.uid.empty() && (!block0 || card.uid != b0.uid)) names.push_back("UID");
        if (!names.empty())
            lost.push_back("the UID is left out: only block 0 carries it");
        // Read back, such a file gives the size's own answer: block 0's
        // bytes are card data, not the answer.
        const CardType& own = own_answer(card.size);
        std::vector<std::string> answer;
        if (card.sak && *card.sak != own.sak) answer.push_back("SAK " + hex_digits(&*card.sak, 1));
        if (card.atqa && *card.atqa != own.atqa) {
            char a[8];
            std::snprintf(a, sizeof a, "%04X", *card.atqa);
            answer.push_back(std::string("ATQA ") + a);
        }
        if (!answer.empty())
            lost.push_back("the " + answer[0] + (answer.size() > 1 ? " and " + answer[1] : "") +
                           " the card answers " + (answer.size() > 1 ? "are" : "is") +
                           " left out: the format holds no answer, and read back the card answers "
                           "as a " + card.geometry().name + " card does by default");
    }
    return lost;
}

}  // namespace pkm::card::formats
