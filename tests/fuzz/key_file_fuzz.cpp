// libFuzzer entry: the tool's key files, key lists and hex arguments, all
// outside input. Checks the parsers' contract: keys come out unique and
// whole, numbers within their range, and an error never repeats the input
// (which may be a secret).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "card/model/hex.h"
#include "card/formats/formats.h"
#include "card/key_file.h"

using namespace pkm::card;

namespace {

void check_unique(const std::vector<Key>& keys) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (std::size_t j = i + 1; j < keys.size(); ++j)
            if (keys[i] == keys[j]) std::abort();
}

// What a secret looks like: twelve hex digits or more, nothing else. (Any
// other text may happen to match words of a message.)
bool looks_secret(const std::string& input) {
    return input.size() >= 12 &&
           input.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

void check_not_repeated(const std::string& input, const std::string& error) {
    if (looks_secret(input) && error.find(input) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes contents(data, data + size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;

    std::vector<Key> keys;
    if (keys_from_file_contents(contents, &keys, &error)) {
        check_unique(keys);
    } else {
        check_not_repeated(text, error);
    }

    // The lenient reading of a dictionary: lines skipped, never echoed.
    std::vector<KeyLine> lines;
    SkippedLines skipped;
    error.clear();
    if (!key_lines_from_file_contents(contents, &lines, &error, &skipped))
        check_not_repeated(text, error);
    for (const SkippedLine& l : skipped.noted)
        if (l.line < 1) std::abort();
    if (skipped.noted.size() > SkippedLines::kNoted || skipped.count < skipped.noted.size())
        std::abort();
    // Key caches and key tables, told by content.
    (void)formats::looks_like_dictionary(contents);
    CardImage card;
    error.clear();
    if (formats::flipper_key_cache(contents) && !formats::read_key_cache(contents, &card, &error))
        check_not_repeated(text, error);
    error.clear();
    if (formats::key_table(contents) && !formats::read_key_table(contents, &card, &error))
        check_not_repeated(text, error);
    if (static_cast<int>(card.keys.size()) != card.sectors()) std::abort();
    Key key{};
    error.clear();
    if (single_key_from_file_contents(contents, &key, &error) != SingleKeyError::kNone)
        check_not_repeated(text, error);

    std::vector<Key> listed;
    error.clear();
    if (parse_key_list(text, &listed, &error)) {
        if (listed.empty()) std::abort();
    } else {
        check_not_repeated(text, error);
    }

    Bytes bytes;
    error.clear();
    if (parse_hex(text, &bytes, &error)) {
        if (bytes.size() > size / 2) std::abort();
    } else {
        check_not_repeated(text, error);
    }
    error.clear();
    if (!parse_key(text, &key, &error)) check_not_repeated(text, error);

    long value = 0;
    if (parse_int(text, -1000, 1000, &value) && (value < -1000 || value > 1000)) std::abort();
    return 0;
}
