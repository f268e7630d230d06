// The two binary layouts: the raw 1024-byte dump and the 192-byte key dump.
#include <cstring>

#include "card/formats/format_impl.h"

namespace pkm::tools::formats::impl {

namespace {
constexpr std::size_t kKeyLen = kCardKeySize;
constexpr std::size_t kKeyDumpSize = 2 * kSectors * kKeyLen;
}  // namespace

bool read_raw(const Bytes& in, CardImage* card, std::string* error) {
    if (in.size() != static_cast<std::size_t>(kCardSize)) {
        *error = std::to_string(in.size()) +
                 " bytes; a 1K card dump is exactly 1024 bytes (64 blocks of 16)";
        return false;
    }
    *card = image_from_raw(in.data());
    return true;
}

Bytes write_raw(const CardImage& card) {
    CardImage settled = card;
    settle(&settled);
    return Bytes(settled.data.begin(), settled.data.end());
}

bool read_keys(const Bytes& in, CardImage* card, std::string* error) {
    if (in.size() != kKeyDumpSize) {
        *error = std::to_string(in.size()) +
                 " bytes; a key dump is exactly 192 bytes (16 keys A, then 16 keys B, 6 bytes each)";
        return false;
    }
    CardImage image;
    for (std::size_t s = 0; s < kSectors; ++s) {
        Key a, b;
        std::memcpy(a.data(), in.data() + s * kKeyLen, kKeyLen);
        std::memcpy(b.data(), in.data() + (kSectors + s) * kKeyLen, kKeyLen);
        image.keys[s] = {a, b};
    }
    *card = image;
    return true;
}

Bytes write_keys(const CardImage& card) {
    Bytes out(kKeyDumpSize, 0);  // a key not known is written as zeros
    for (std::size_t s = 0; s < kSectors; ++s) {
        if (const auto& a = card.keys[s].a) std::memcpy(out.data() + s * kKeyLen, a->data(), kKeyLen);
        if (const auto& b = card.keys[s].b)
            std::memcpy(out.data() + (kSectors + s) * kKeyLen, b->data(), kKeyLen);
    }
    return out;
}

}  // namespace pkm::tools::formats::impl
