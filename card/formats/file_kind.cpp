#include "card/formats/file_kind.h"

namespace pkm::card::formats {

namespace {
struct KeyFileKind {
    FileKind kind;
    const char* name;
    const char* words;
};
constexpr KeyFileKind kKeyFileKinds[] = {
    {FileKind::kDictionary, "dict", "a dictionary of keys"},
    {FileKind::kKeyCache, "flipper-keys", "a Flipper key cache (keys only)"},
    {FileKind::kKeyTable, "key-table", "a key table (keys only)"},
};
}  // namespace

FileKindOf file_kind(const std::string& path, const Bytes& contents) {
    if (looks_like_dictionary(contents)) return {FileKind::kDictionary, std::nullopt};
    if (flipper_key_cache(contents)) return {FileKind::kKeyCache, std::nullopt};
    if (key_table(contents)) return {FileKind::kKeyTable, std::nullopt};
    const std::optional<Format> f = detect_format(path, contents);
    return {f ? FileKind::kCard : FileKind::kUnknown, f};
}

std::optional<FileKindOf> file_kind_by_name(const std::string& name) {
    for (const KeyFileKind& k : kKeyFileKinds)
        if (name == k.name) return FileKindOf{k.kind, std::nullopt};
    if (const std::optional<Format> f = format_by_name(name)) return FileKindOf{FileKind::kCard, f};
    return std::nullopt;
}

std::vector<std::string> file_kind_choices() {
    std::vector<std::string> all;
    for (const KeyFileKind& k : kKeyFileKinds) all.push_back(k.name);
    for (const std::string& f : format_choices()) all.push_back(f);
    return all;
}

const char* file_kind_words(FileKind kind) {
    for (const KeyFileKind& k : kKeyFileKinds)
        if (k.kind == kind) return k.words;
    return kind == FileKind::kCard ? "a card dump" : "a file of no kind known";
}

}  // namespace pkm::card::formats
