// What a file a user gives holds: a dictionary of keys, a Flipper key
// cache, a key table, or a card dump in one of the formats. The contents
// decide before the name: a dictionary is one whatever its name (Flipper
// Zero keeps its own as .nfc files).
#ifndef PKM_CARD_FORMATS_FILE_KIND_H
#define PKM_CARD_FORMATS_FILE_KIND_H

#include <optional>
#include <string>
#include <vector>

#include "card/formats/formats.h"

namespace pkm::card::formats {

enum class FileKind {
    kDictionary,  // one key a line
    kKeyCache,    // Flipper Zero's key cache
    kKeyTable,    // a key table as proxmark3 prints it
    kCard,        // a card dump, in `format`
    kUnknown,     // neither contents nor name say
};
struct FileKindOf {
    FileKind kind;
    std::optional<Format> format;  // for kCard
};
// By the contents, then the name's ending (`path` "" where there is no
// name, as for standard input).
FileKindOf file_kind(const std::string& path, const Bytes& contents);
// A kind by the name the user gives it: "dict", "flipper-keys",
// "key-table", or a format's name or alias.
std::optional<FileKindOf> file_kind_by_name(const std::string& name);
// Every name file_kind_by_name takes, for an option's choices.
std::vector<std::string> file_kind_choices();
// "a dictionary of keys", "a Flipper key cache (keys only)", ...
const char* file_kind_words(FileKind kind);

}  // namespace pkm::card::formats

#endif
