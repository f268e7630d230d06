// The JSON dump ("mfc v2", also "mfcard"): Card (UID, ATQA, SAK), blocks
// "0".."255" as hex, SectorKeys "0".."39" with KeyA, KeyB and
// AccessConditions. A block not read is left out of "blocks"; a key not
// known is left out of SectorKeys. proxmark3 writes the trailer of a
// sector it could not read with access bytes 00 00 00 00: such a trailer
// was not read.
#include <algorithm>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

#include "card/formats/format_impl.h"
#include "card/model/hex.h"
#include "card/model/card.h"

namespace pkm::card::formats::impl {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The access bits and the user byte.
constexpr int kAccessFrom = kAccessOffset, kAccessLen = kAccessSize + 1;

// The card families of other "FileType"s, for a refusal.
std::string file_type_kind(const std::string& type) {
    const std::string named = " (FileType \"" + type + "\")";
    if (type == "mfu") return "a MIFARE Ultralight/NTAG dump" + named;
    if (type == "mfdes") return "a MIFARE DESFire dump" + named;
    if (type == "15693") return "an ISO 15693 tag dump" + named;
    if (type.size() <= 12) return "a dump of FileType \"" + type + "\"";
    return "a dump of another FileType";
}

// The line holding byte `at`, for a syntax error.
int line_of(const Bytes& in, std::size_t at) {
    int line = 1;
    for (std::size_t i = 0; i < at && i < in.size(); ++i)
        if (in[i] == '\n') ++line;
    return line;
}

// Nesting a card dump never needs (it goes 4 deep): deeper files are
// refused before they are parsed, so that a run of '[' cannot make the
// parser hold a level for each byte.
constexpr int kMaxDepth = 16;

// Where the nesting first passes kMaxDepth (the byte), or npos. A bracket
// inside a string is text.
std::size_t too_deep_at(const Bytes& in) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const uint8_t c = in[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string::npos;
}

// Keeps, while the file is parsed, only the members the reader looks at
// (Card's identity, blocks, the keys of SectorKeys, FileType); the rest is
// dropped as it is read, so that the document held stays about as large as
// those members, whatever else the file holds. A container in a member's
// place is kept empty: the reader still sees that it is not a string.
class Members {
public:
    bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        const std::size_t d = static_cast<std::size_t>(depth);
        switch (event) {
            case E::key: {
                names_.resize(d + 1);
                names_[d] = parsed.get<std::string>();
                if (d == 1 && names_[d] == "blocks") bad_block_.reset();
                return wanted(d, true);
            }
            case E::object_start:
            case E::array_start: {
                const bool keep = wanted(d, false);
                objects_.resize(d + 2);
                objects_[d + 1] = event == E::object_start;
                return keep;
            }
            case E::value:
                return wanted(d, false);
            default:
                return true;  // the end of a container kept at its start
        }
    }
    // The first member of "blocks" (in the order of names) that is no block
    // number; it is dropped, not kept, since there may be any number of them.
    const std::optional<std::string>& bad_block() const { return bad_block_; }

private:
    // Whether the element at `depth` (the key just read, with `key`) is one
    // the reader looks at. Every path kept has its parents kept.
    bool wanted(std::size_t depth, bool key) {
        // The names from the top down; nullptr for an element of an array.
        const std::string* p[4] = {};
        const std::size_t n = depth;
        if (n == 0) return true;
        if (n > 4) return false;
        for (std::size_t level = 1; level <= n; ++level)
            p[level - 1] = objects_.size() > level && objects_[level] && names_.size() > level
                               ? &names_[level]
                               : nullptr;
        if (!p[0]) return false;
        const std::string& top = *p[0];
        const auto is = [&](std::size_t i, const char* name) { return p[i] && *p[i] == name; };
        if (top == "FileType") return n == 1;
        if (top == "Card")
            return n == 1 || (n == 2 && (is(1, "UID") || is(1, "ATQA") || is(1, "SAK")));
        if (top == "SectorKeys") {
            if (n == 1) return true;
            long s;
            if (!p[1] || !parse_int(*p[1], 0, card::kMaxSectors - 1, &s) || std::to_string(s) != *p[1])
                return false;
            return n == 2 || (n == 3 && (is(2, "KeyA") || is(2, "KeyB")));
        }
        if (top == "blocks") {
            if (n == 1) return true;
            if (n > 2 || !p[1]) return false;
            long b;
            if (parse_int(*p[1], 0, card::kMaxBlocks - 1, &b)) return true;
            if (key && (!bad_block_ || *p[1] < *bad_block_)) bad_block_ = *p[1];
            return false;
        }
        return false;
    }

    std::vector<bool> objects_;       // by level: the container there is an object
    std::vector<std::string> names_;  // by level: the member being read
    std::optional<std::string> bad_block_;
};

bool hex_member(const Json& parent, const char* name, std::size_t size, const std::string& where,
                Bytes* out, std::string* error) {
    const Json& v = parent.at(name);
    std::string why;
    if (!v.is_string() || !parse_hex(v.get<std::string>(), out, &why) || out->size() != size) {
        *error = where + "." + name + ": expected " + std::to_string(size * 2) + " hex digits";
        return false;
    }
    return true;
}

std::optional<Key> key_member(const Json& keys, const char* name) {
    if (!keys.is_object() || !keys.contains(name)) return std::nullopt;
    Bytes b;
    std::string why;
    if (!keys[name].is_string() || !parse_hex(keys[name].get<std::string>(), &b, &why) ||
        b.size() != kCardKeySize)
        return std::nullopt;
    Key k;
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

bool read_identity(const Json& doc, CardImage* image, std::string* error) {
    if (!doc.contains("Card")) return true;
    const Json& c = doc["Card"];
    if (!c.is_object()) {
        *error = "Card: expected an object";
        return false;
    }
    Bytes b;
    if (c.contains("UID")) {
        std::string why;
        if (!c["UID"].is_string() || !parse_hex(c["UID"].get<std::string>(), &b, &why) ||
            (b.size() != 4 && b.size() != 7)) {
            *error = "Card.UID: expected 4 or 7 hex bytes";
            return false;
        }
        image->uid = b;
    }
    // ATQA as the card sends it, low byte first.
    if (c.contains("ATQA")) {
        if (!hex_member(c, "ATQA", 2, "Card", &b, error)) return false;
        image->atqa = static_cast<uint16_t>(b[1] << 8 | b[0]);
    }
    if (c.contains("SAK")) {
        if (!hex_member(c, "SAK", 1, "Card", &b, error)) return false;
        image->sak = b[0];
    }
    return true;
}

}  // namespace

bool read_json(const Bytes& in, CardImage* card, std::string* error) {
    if (const std::size_t at = too_deep_at(in); at != std::string::npos) {
        *error = "line " + std::to_string(line_of(in, at)) + ": nested more than " +
                 std::to_string(kMaxDepth) + " levels deep; a JSON card dump has 4";
        return false;
    }
    Members members;
    Json doc;
    try {
        doc = Json::parse(in.begin(), in.end(), std::ref(members));
    } catch (const Json::parse_error& e) {
        *error = "line " + std::to_string(line_of(in, e.byte ? e.byte - 1 : 0)) +
                 ": not valid JSON";
        return false;
    } catch (const Json::exception&) {
        // A number too large for a double comes as out_of_range, not as a
        // syntax error.
        *error = "not valid JSON: a number out of range";
        return false;
    }
    if (doc.is_object() && doc.contains("FileType") && doc["FileType"] != "mfc v2" &&
        doc["FileType"] != "mfcard") {
        *error = (doc["FileType"].is_string() ? file_type_kind(doc["FileType"].get<std::string>())
                                              : std::string("a dump of another FileType")) +
                 ", not of a MIFARE Classic card (\"mfc v2\")";
        return false;
    }
    if (!doc.is_object() || !doc.contains("blocks") || !doc["blocks"].is_object()) {
        *error = "no \"blocks\" object: not a JSON card dump";
        return false;
    }
    // Read as the largest card, cut to the size the card or its blocks say.
    CardImage image(CardSize::k4K);
    if (!read_identity(doc, &image, error)) return false;
    if (const std::optional<std::string>& name = members.bad_block()) {
        *error = "blocks: \"" + name->substr(0, 8) + "\" is not a block number from 0 to 255";
        return false;
    }
    int highest = 0;
    for (const auto& [name, value] : doc["blocks"].items()) {
        long block;
        if (!parse_int(name, 0, card::kMaxBlocks - 1, &block)) {
            *error = "blocks: \"" + name.substr(0, 8) + "\" is not a block number from 0 to 255";
            return false;
        }
        highest = std::max(highest, static_cast<int>(block));
        BlockCells cells;
        std::string why;
        if (!value.is_string() || !parse_cells(value.get<std::string>(), 0, "--", &cells, &why)) {
            *error = "blocks." + std::to_string(block) + ": " +
                     (value.is_string() ? why : "expected a string of hex digits");
            return false;
        }
        // A trailer proxmark3 could not read: its keys may be known, from
        // its bytes or SectorKeys, but it holds no access bits to go by.
        const bool unread_trailer =
            card::is_trailer(static_cast<int>(block)) &&
            cells.known.all() &&
            std::all_of(cells.bytes.begin() + kAccessFrom,
                        cells.bytes.begin() + kAccessFrom + kAccessLen,
                        [](uint8_t c) { return c == 0; });
        put_block(&image, static_cast<int>(block), cells);
        if (unread_trailer) image.read.reset(static_cast<std::size_t>(block));
    }
    const Json keys = doc.contains("SectorKeys") ? doc["SectorKeys"] : Json::object();
    if (keys.is_object())
        for (const auto& item : keys.items()) {
            long s;
            if (parse_int(item.key(), 0, card::kMaxSectors - 1, &s))
                highest = std::max(highest, card::first_block(static_cast<int>(s)));
        }
    // Some writers copy Card from block 0, others write what the card
    // answered: where Card says what block 0 holds, it says nothing of the
    // answer.
    CardIdentity block0;
    if (identity_from_block0(image, &block0)) {
        if (image.sak == block0.sak) image.sak.reset();
        if (image.atqa == block0.atqa) image.atqa.reset();
    }
    image.resize(size_for(image, highest));
    for (int s = 0; s < image.sectors(); ++s) {
        const std::string n = std::to_string(s);
        const Json sector = keys.is_object() && keys.contains(n) ? keys[n] : Json();
        SectorKeys& k = image.keys[static_cast<std::size_t>(s)];
        // The blocks come first; the key list fills in keys a trailer shows
        // as zeros, and says which of those are not known.
        if (!k.a || *k.a == Key{}) k.a = key_member(sector, "KeyA");
        if (!k.b || *k.b == Key{}) k.b = key_member(sector, "KeyB");
    }
    settle(&image);
    *card = image;
    return true;
}

bool write_json(const CardImage& card, Bytes* written, std::string*) {
    CardImage settled = card;
    settle(&settled);
    OrderedJson doc;
    doc["Created"] = "pkmifare232";
    doc["FileType"] = "mfc v2";
    // The card as it answered: the UID, and the ATQA and SAK the image
    // knows, else its size's own; never block 0's SAK byte, which many
    // cards hold otherwise.
    OrderedJson identity = OrderedJson::object();
    CardIdentity id;
    const bool known = card_identity(settled, &id);
    if (known) identity["UID"] = hex_digits(id.uid.data(), id.uid.size());
    if (known || settled.atqa) {
        const uint16_t a = known ? id.atqa : *settled.atqa;
        const uint8_t atqa[2] = {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8)};
        identity["ATQA"] = hex_digits(atqa, 2);
    }
    if (known || settled.sak) {
        const uint8_t sak = known ? id.sak : *settled.sak;
        identity["SAK"] = hex_digits(&sak, 1);
    }
    if (!identity.empty()) doc["Card"] = identity;
    OrderedJson blocks = OrderedJson::object();
    for (int b = 0; b < settled.blocks(); ++b)
        if (settled.read.test(static_cast<std::size_t>(b)))
            blocks[std::to_string(b)] = hex_digits(settled.block(b), kBlockSize);
    doc["blocks"] = blocks;
    OrderedJson keys = OrderedJson::object();
    for (int s = 0; s < settled.sectors(); ++s) {
        const SectorKeys& k = settled.keys[static_cast<std::size_t>(s)];
        const bool trailer = settled.read.test(static_cast<std::size_t>(trailer_of(s)));
        if (!k.a && !k.b && !trailer) continue;
        OrderedJson entry = OrderedJson::object();
        if (k.a) entry["KeyA"] = hex_digits(k.a->data(), k.a->size());
        if (k.b) entry["KeyB"] = hex_digits(k.b->data(), k.b->size());
        if (trailer) {
            const uint8_t* t = settled.block(trailer_of(s));
            entry["AccessConditions"] = hex_digits(t + kAccessFrom, kAccessLen);
        }
        keys[std::to_string(s)] = entry;
    }
    doc["SectorKeys"] = keys;
    const std::string text = doc.dump(2) + "\n";
    *written = Bytes(text.begin(), text.end());
    return true;
}

extern const FormatInfo kJsonFormat = {
    Format::kJson, "json", "mfc", ".json",
    "JSON \"mfc v2\": Card (UID, ATQA, SAK), blocks, SectorKeys",
    true, Marks::kBytes, "left out of \"blocks\"", true, true, false, true, false,
    [](const std::string& line) { return line[0] == '{'; }, nullptr, read_json, write_json};

}  // namespace pkm::card::formats::impl
