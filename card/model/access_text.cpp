#include "card/model/access_text.h"

#include <cstdio>

namespace pkm::card {

std::vector<Permission> permissions(const card::AccessBits& bits, int index) {
    const uint8_t c = bits.c[index & 3];
    const auto p = [&](const char* what, card::Grant g) {
        return Permission{what, card::permits(bits, g, card::KeyType::kA),
                          card::permits(bits, g, card::KeyType::kB)};
    };
    if (index == card::kBlocksPerSector - 1) {
        const card::TrailerAccess t = card::trailer_access(c);
        return {p("read key A", t.key_a_read),    p("write key A", t.key_a_write),
                p("read access bits", t.bits_read), p("write access bits", t.bits_write),
                p("read key B", t.key_b_read),    p("write key B", t.key_b_write)};
    }
    const card::DataAccess d = card::data_access(c);
    return {p("read", d.read), p("write", d.write), p("increment", d.increment),
            p("decrement/transfer/restore", d.decrement)};
}

std::string allowed(const std::vector<Permission>& perms, card::KeyType k) {
    std::string s;
    for (const Permission& p : perms)
        if (k == card::KeyType::kA ? p.key_a : p.key_b) s += (s.empty() ? "" : ", ") + std::string(p.what);
    return s.empty() ? "nothing" : s;
}

std::string summary_line(const std::vector<Permission>& perms) {
    std::string s;
    for (const Permission& p : perms)
        s += (s.empty() ? "" : "; ") + std::string(p.what) + " " +
             (p.key_a && p.key_b ? "A|B" : p.key_a ? "A" : p.key_b ? "B" : "-");
    return s;
}

std::string describe_access(const card::AccessBits& bits) {
    switch (bits.c[3]) {
        case 1:
            return "keys and access bits writable with key A (transport configuration)";
        case 3:
            return "keys and access bits writable with key B";
        case 5:
            return "access bits writable with key B, keys frozen";
        case 0:
            return "access bits frozen, keys writable with key A";
        case 4:
            return "access bits frozen, keys writable with key B";
        default:
            return "keys and access bits frozen for good";
    }
}

std::string AccessLine::blocks() const {
    char buf[40];
    if (first_block == last_block)
        std::snprintf(buf, sizeof buf, "block %2d%s", first_block, trailer ? " trailer" : "");
    else
        std::snprintf(buf, sizeof buf, "blocks %d..%d", first_block, last_block);
    return buf;
}

std::string AccessLine::condition_bits() const {
    return std::string(1, static_cast<char>('0' + (condition >> 2 & 1))) +
           static_cast<char>('0' + (condition >> 1 & 1)) + static_cast<char>('0' + (condition & 1));
}

std::vector<AccessLine> access_lines(int sector, const card::AccessBits& bits) {
    std::vector<AccessLine> lines;
    const int first = card::first_block(sector), trailer = card::trailer_of(sector);
    for (int b = first; b <= trailer; ++b) {
        const int group = card::access_group(b);
        if (!lines.empty() && card::access_group(lines.back().first_block) == group) {
            lines.back().last_block = b;
            continue;
        }
        const std::vector<Permission> perms = permissions(bits, group);
        lines.push_back({b, b, b == trailer, bits.c[group], allowed(perms, card::KeyType::kA),
                         allowed(perms, card::KeyType::kB)});
    }
    return lines;
}

}  // namespace pkm::card
