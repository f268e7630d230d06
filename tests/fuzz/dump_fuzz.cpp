// libFuzzer entry: card dump files as the tool reads them (restore, keys
// from a dump): a 1024-byte image whose trailers are judged before anything
// is written. The input is cut or zero-padded to 1024 bytes, the only size
// the tool accepts. Checks: access bits that decode encode back to the same
// bytes, and every verdict has a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool_util.h"

using namespace pkm::tools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Bytes card(kCardSize, 0);
    std::memcpy(card.data(), data, size < card.size() ? size : card.size());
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
    std::vector<Key> keys;
    std::string error;
    if (!keys_from_file_contents(card, &keys, &error)) std::abort();  // a dump always gives keys
    return 0;
}
