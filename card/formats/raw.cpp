// The raw dump: the card's bytes in block order, 320, 1024 or 4096 bytes.
#include "card/formats/format_impl.h"

namespace pkm::card::formats::impl {

namespace {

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

bool write_raw(const CardImage& card, Bytes* out, std::string*) {
    *out = raw_layout(card);
    return true;
}

// A size of exactly 320, 1024 or 4096 bytes that is not a dictionary.
bool raw_by_contents(const Bytes& contents) {
    CardSize size;
    return size_from_bytes(static_cast<int>(contents.size()), &size) &&
           !looks_like_dictionary(contents);
}

}  // namespace

extern const FormatInfo kRawFormat = {
    Format::kRaw, "raw", "bin mfd dump", ".bin .mfd .dump",
    "the blocks in order: 320 (Mini), 1024 (1K) or 4096 bytes (4K)",
    true, Marks::kSectors, "as zeros", false, true, true, true, true,
    nullptr, raw_by_contents, read_raw, write_raw};

}  // namespace pkm::card::formats::impl
