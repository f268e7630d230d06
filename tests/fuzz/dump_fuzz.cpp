// libFuzzer entry: card dump and key dump files as the tool reads them, in
// every format it knows (raw, eml, JSON, MifareClassicTool, Flipper, key
// dumps), and the sector trailers of a raw image, judged before anything is
// written to a card. Checks:
//   - a file read in one format and written in another that keeps all of it
//     (nothing in not_kept) reads back as the same card;
//   - a refusal has a message, and no message quotes a run of the file's
//     hex digits (which may be keys);
//   - access bits that decode encode back to the same bytes, and every
//     trailer verdict has a message.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card/formats/formats.h"
#include "card/model/hex.h"
#include "card/key_file.h"
#include "card/write_safety.h"
#include "card/model/access_text.h"
#include "card/model/card.h"

using namespace pkm::card;
namespace fmt = pkm::card::formats;

namespace {

// A run of twelve hex digits (a key's worth) in `message` that also occurs
// in the file.
bool quotes_file(const std::string& message, const std::string& file) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < message.size(); ++i) {
        run = std::isxdigit(static_cast<unsigned char>(message[i])) ? run + 1 : 0;
        if (run >= 12 && file.find(message.substr(i + 1 - 12, 12)) != std::string::npos)
            return true;
    }
    return false;
}

void check_message(const std::string& message, const std::string& file) {
    if (message.empty() || quotes_file(message, file)) std::abort();
}

void check_trailers(const Bytes& contents) {
    Bytes card(kSize, 0);
    std::copy_n(contents.begin(), std::min(contents.size(), card.size()), card.begin());
    for (int s = 0; s < kSectors; ++s) {
        const uint8_t* trailer = card.data() + trailer_of(s) * kBlockSize;
        const TrailerVerdict v = check_trailer(trailer);
        if (trailer_verdict_message(v) == nullptr) std::abort();
        AccessBits bits;
        if (decode_access_bits(trailer, &bits)) {
            uint8_t again[kBlockSize];
            std::memcpy(again, trailer, sizeof again);
            encode_access_bits(bits, again);
            if (std::memcmp(again, trailer, sizeof again) != 0) std::abort();
            if (describe_access(bits).empty()) std::abort();
            (void)access_bits_frozen(bits);
        } else if (v != TrailerVerdict::kInvalidAccessBits) {
            std::abort();
        }
    }
    // The same 1024 bytes as a key source: a binary image gives its trailers'
    // keys, one that reads as text is taken as a key list and may be refused.
    std::vector<Key> keys;
    std::string error;
    const std::string text(card.begin(), card.end());
    if (!keys_from_file_contents(card, &keys, &error)) check_message(error, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes contents(data, data + size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_trailers(contents);
    (void)fmt::format_by_contents(contents);

    for (const fmt::FormatInfo& from : fmt::formats()) {
        CardImage card;
        std::string error;
        if (!fmt::decode_card(from.format, contents, &card, &error)) {
            check_message(error, text);
            continue;
        }
        (void)keys_of(card);
        for (const fmt::FormatInfo& to : fmt::formats()) {
            const std::vector<std::string> lost = fmt::not_kept(to.format, card);
            for (const std::string& m : lost) check_message(m, text);
            Bytes out;
            error.clear();
            if (!fmt::encode_card(to.format, card, &out, &error)) {
                check_message(error, text);
                continue;
            }
            if (!lost.empty()) continue;
            CardImage back;
            error.clear();
            if (!fmt::decode_card(to.format, out, &back, &error) || back != card) std::abort();
        }
    }
    return 0;
}
