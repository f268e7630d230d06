// The key dump: the keys A of every sector, then the keys B, 6 bytes each
// (60, 192 or 480 bytes).
#include <cstring>

#include "card/formats/format_impl.h"

namespace pkm::card::formats::impl {

namespace {

constexpr std::size_t kKeyLen = kCardKeySize;

std::size_t key_dump_size(CardSize size) {
    return 2 * kKeyLen * static_cast<std::size_t>(geometry(size).sectors);
}

bool read_keys(const Bytes& in, CardImage* card, std::string* error) {
    std::optional<CardSize> size;
    for (CardSize s : card::kCardSizes)
        if (in.size() == key_dump_size(s)) size = s;
    if (!size) {
        *error = std::to_string(in.size()) +
                 " bytes; a key dump holds 12 bytes a sector (the keys A, then the keys B): 60 "
                 "for a Mini, 192 for a 1K, 480 for a 4K card";
        return false;
    }
    CardImage image(*size);
    const std::size_t sectors = static_cast<std::size_t>(image.sectors());
    for (std::size_t s = 0; s < sectors; ++s) {
        Key a, b;
        std::memcpy(a.data(), in.data() + s * kKeyLen, kKeyLen);
        std::memcpy(b.data(), in.data() + (sectors + s) * kKeyLen, kKeyLen);
        image.keys[s] = {a, b};
    }
    *card = image;
    return true;
}

bool write_keys(const CardImage& card, Bytes* written, std::string*) {
    const std::size_t sectors = static_cast<std::size_t>(card.sectors());
    Bytes out(key_dump_size(card.size), 0);  // a key not known is written as zeros
    for (std::size_t s = 0; s < sectors; ++s) {
        if (const auto& a = card.keys[s].a) std::memcpy(out.data() + s * kKeyLen, a->data(), kKeyLen);
        if (const auto& b = card.keys[s].b)
            std::memcpy(out.data() + (sectors + s) * kKeyLen, b->data(), kKeyLen);
    }
    *written = std::move(out);
    return true;
}

}  // namespace

extern const FormatInfo kKeyDumpFormat = {
    Format::kKeys, "keys", "key-bin", "-key.bin",
    "the keys A, then the keys B, 6 bytes a sector (60, 192 or 480 bytes)",
    false, Marks::kSectors, nullptr, false, true, true, false, true,
    nullptr, nullptr, read_keys, write_keys};

}  // namespace pkm::card::formats::impl
