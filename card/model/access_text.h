// What the access bits let key A and key B do to each block of a sector, in
// words, from the card model's permission tables. Shown by 'acl', by 'read'
// of a trailer, and written into JSON dumps.
#ifndef PKM_CARD_MODEL_ACCESS_TEXT_H
#define PKM_CARD_MODEL_ACCESS_TEXT_H

#include <string>
#include <vector>

#include "card/model/card.h"

namespace pkm::card {

struct Permission {
    const char* what;  // "read", "write key B", ...
    bool key_a, key_b;
};

// The operations on block `index` of the sector (0..2 data blocks, 3 the
// trailer) and which key may do each. Where key B is readable it is data,
// not a key, and may do nothing.
std::vector<Permission> permissions(const AccessBits& bits, int index);
// "read, write" for one key, or "nothing".
std::string allowed(const std::vector<Permission>& perms, KeyType k);
// "read A|B; write B; increment -; ...": every operation with its keys.
std::string summary_line(const std::vector<Permission>& perms);
// "transport configuration" style description of the trailer condition.
std::string describe_access(const AccessBits& bits);

// One access condition of a sector and the blocks it governs: one block in
// a 4-block sector, five data blocks (or the trailer) in a 16-block one.
// What 'acl' and 'view' print, in the same words.
struct AccessLine {
    int first_block, last_block;
    bool trailer;
    uint8_t condition;          // C1 << 2 | C2 << 1 | C3
    std::string key_a, key_b;   // allowed(): "read, write", "nothing"
    std::string blocks() const;     // "block  4", "block  7 trailer", "blocks 128..132"
    std::string condition_bits() const;  // "001"
};
std::vector<AccessLine> access_lines(int sector, const AccessBits& bits);

}  // namespace pkm::card

#endif
