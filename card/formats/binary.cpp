// The two binary layouts: the raw dump (320, 1024 or 4096 bytes) and the
// key dump (12 bytes a sector).
#include <cstring>

#include "card/formats/format_impl.h"

namespace pkm::card::formats::impl {

namespace {
constexpr std::size_t kKeyLen = kCardKeySize;

std::size_t key_dump_size(CardSize size) {
    return 2 * kKeyLen * static_cast<std::size_t>(card::geometry(size).sectors);
}
}  // namespace

bool read_raw(const Bytes& in, CardImage* card, std::string* error) {
    CardSize size;
    if (!card::size_from_bytes(static_cast<int>(in.size()), &size)) {
        *error = std::to_string(in.size()) +
                 " bytes: not a MIFARE Classic dump, which holds 320 bytes (Mini), 1024 (1K) or "
                 "4096 (4K)" +
                 std::string(in.size() < 320 ? "; a memory this small is that of an "
                                               "Ultralight/NTAG or ISO 15693 tag"
                                             : "");
        return false;
    }
    *card = image_from_raw(in.data(), size);
    return true;
}

Bytes write_raw(const CardImage& card) { return raw_layout(card); }

bool read_keys(const Bytes& in, CardImage* card, std::string* error) {
    std::optional<CardSize> size;
    // The sizes differ for every card size (60, 192, 480), so at most one can match.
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
        // Keys A fill the first half and keys B the second: on a 1K card (16 sectors), sector 2
        // has A at byte 12 and B at (16 + 2) * 6 = 108.
        std::memcpy(a.data(), in.data() + s * kKeyLen, kKeyLen);
        std::memcpy(b.data(), in.data() + (sectors + s) * kKeyLen, kKeyLen);
        image.keys[s] = {a, b};
    }
    *card = image;
    return true;
}

Bytes write_keys(const CardImage& card) {
    const std::size_t sectors = static_cast<std::size_t>(card.sectors());
    Bytes out(key_dump_size(card.size), 0);  // a key not known is written as zeros
    for (std::size_t s = 0; s < sectors; ++s) {
        if (const auto& a = card.keys[s].a) std::memcpy(out.data() + s * kKeyLen, a->data(), kKeyLen);
        if (const auto& b = card.keys[s].b)
            std::memcpy(out.data() + (sectors + s) * kKeyLen, b->data(), kKeyLen);
    }
    return out;
}

}  // namespace pkm::card::formats::impl
