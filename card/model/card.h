// The MIFARE Classic card as the reader works on it: its geometries (Mini,
// 1K, 4K), its access bits and what each configuration permits. The one
// description of the card for the simulator, the card files, the tools'
// checks and the trace masking. Pure: no I/O, nothing else of this project.
//
// Layout: sectors of 4 blocks of 16 bytes (and, on a 4K card, 8 sectors of
// 16 blocks after the first 32); card addresses are block numbers. The last
// block of each sector is its trailer: key A (bytes 0..5), access bits
// (6..8), a general-purpose byte (9), key B (10..15). Block 0 is the
// manufacturer block (UID, check byte, SAK, ATQA, maker data), read-only.
#ifndef PKM_CARD_MODEL_CARD_H
#define PKM_CARD_MODEL_CARD_H

#include <array>
#include <cstdint>

namespace pkm::card {

constexpr int kBlockSize = 16;
constexpr int kBlocksPerSector = 4;  // in every sector but the last 8 of a 4K card
// A 1K card, the most common one (geometry() has every size).
constexpr int kSectors = 16;
constexpr int kBlocks = kSectors * kBlocksPerSector;
constexpr int kSize = kBlocks * kBlockSize;  // 1024, the raw dump layout
constexpr int kManufacturerBlock = 0;
constexpr int kUidSize = 4;

// Byte offsets within a trailer.
constexpr int kKeyAOffset = 0;
constexpr int kAccessOffset = 6;  // 3 bytes of access bits
constexpr int kUserByteOffset = 9;
constexpr int kKeyBOffset = 10;
constexpr int kCardKeySize = 6;
constexpr int kAccessSize = 3;

// A card key (key A or key B), and the reader's password, as six bytes.
using Key = std::array<uint8_t, kCardKeySize>;

// The parts of a 16-byte trailer, in place.
inline const uint8_t* key_a(const uint8_t* trailer) { return trailer + kKeyAOffset; }
inline uint8_t* key_a(uint8_t* trailer) { return trailer + kKeyAOffset; }
inline const uint8_t* access_bytes(const uint8_t* trailer) { return trailer + kAccessOffset; }
inline uint8_t* access_bytes(uint8_t* trailer) { return trailer + kAccessOffset; }
inline const uint8_t* key_b(const uint8_t* trailer) { return trailer + kKeyBOffset; }
inline uint8_t* key_b(uint8_t* trailer) { return trailer + kKeyBOffset; }
inline uint8_t user_byte(const uint8_t* trailer) { return trailer[kUserByteOffset]; }
inline uint8_t& user_byte(uint8_t* trailer) { return trailer[kUserByteOffset]; }
// The keys of a trailer as values, and put back.
inline Key key_a_of(const uint8_t* trailer) {
    Key k;
    for (int i = 0; i < kCardKeySize; ++i) k[i] = key_a(trailer)[i];
    return k;
}
inline Key key_b_of(const uint8_t* trailer) {
    Key k;
    for (int i = 0; i < kCardKeySize; ++i) k[i] = key_b(trailer)[i];
    return k;
}
inline void put_key_a(uint8_t* trailer, const Key& k) {
    for (int i = 0; i < kCardKeySize; ++i) key_a(trailer)[i] = k[i];
}
inline void put_key_b(uint8_t* trailer, const Key& k) {
    for (int i = 0; i < kCardKeySize; ++i) key_b(trailer)[i] = k[i];
}

// ---- geometry: MIFARE Mini, Classic 1K and 4K ----
// The three cards share blocks, trailers and access bits and differ in
// their sectors: Mini 5 x 4 blocks, 1K 16 x 4, 4K 32 x 4 then 8 x 16. The
// sector arithmetic below holds for every size (a sector number exists on
// a card when it is below geometry(size).sectors); the reader addresses
// blocks by number, so nothing else depends on the size.
enum class CardSize : uint8_t { kMini, k1K, k4K };

struct Geometry {
    CardSize size;
    const char* name;  // "Mini", "1K", "4K"
    int sectors;
    int blocks;
    int bytes;         // the raw dump: 320, 1024, 4096
};

constexpr int kMaxSectors = 40;
constexpr int kMaxBlocks = 256;
constexpr int kMaxSize = kMaxBlocks * kBlockSize;
// On a 4K card the sectors from 32 on hold 16 blocks each.
constexpr int kSmallSectors = 32;
constexpr int kLargeSectorBlocks = 16;

const Geometry& geometry(CardSize size);
// Mini, 1K, 4K: for loops over every size.
constexpr CardSize kCardSizes[] = {CardSize::kMini, CardSize::k1K, CardSize::k4K};
// What a SAK says of the size is the card-type table's (card_types.h).
// By the size of its raw dump (320, 1024, 4096 bytes).
bool size_from_bytes(int bytes, CardSize* out);

constexpr int blocks_in_sector(int sector) {
    return sector < kSmallSectors ? kBlocksPerSector : kLargeSectorBlocks;
}
constexpr int first_block(int sector) {
    return sector < kSmallSectors
               ? sector * kBlocksPerSector
               : kSmallSectors * kBlocksPerSector + (sector - kSmallSectors) * kLargeSectorBlocks;
}
constexpr int sector_of(int block) {
    return block < kSmallSectors * kBlocksPerSector
               ? block / kBlocksPerSector
               : kSmallSectors + (block - kSmallSectors * kBlocksPerSector) / kLargeSectorBlocks;
}
constexpr int trailer_of(int sector) { return first_block(sector) + blocks_in_sector(sector) - 1; }
constexpr int trailer_for(int block) { return trailer_of(sector_of(block)); }
constexpr bool is_trailer(int block) { return block == trailer_for(block); }
// Which of the four access conditions governs `block`: its place in a
// 4-block sector; in a 16-block sector 0, 1, 2 for the data blocks 0-4,
// 5-9, 10-14 and 3 for the trailer.
constexpr int access_group(int block) {
    const int at = block - first_block(sector_of(block));
    if (blocks_in_sector(sector_of(block)) == kBlocksPerSector) return at;
    return at == kLargeSectorBlocks - 1 ? 3 : at / 5;
}
// Byte `i` (0..15) of a trailer holds key A or key B.
constexpr bool is_key_byte(int i) {
    return (i >= kKeyAOffset && i < kKeyAOffset + kCardKeySize) ||
           (i >= kKeyBOffset && i < kKeyBOffset + kCardKeySize);
}

enum class KeyType : uint8_t { kA, kB };

// Which key an operation is permitted with.
enum Grant : uint8_t { kNever = 0, kKeyA = 1, kKeyB = 2, kKeyAOrB = 3 };
constexpr bool grants(Grant g, KeyType k) { return (g & (k == KeyType::kA ? kKeyA : kKeyB)) != 0; }

// The access condition of each block of a sector: C1 << 2 | C2 << 1 | C3,
// index 0..2 the data blocks, 3 the trailer (in a 16-block sector: index
// 0..2 each a group of five data blocks, see access_group()).
struct AccessBits {
    uint8_t c[4];
};
// The access bits are stored with their inverted copies: byte 6 holds ~C2
// (high nibble) and ~C1, byte 7 C1 and ~C3, byte 8 C3 and C2; bit i of each
// nibble belongs to block i. True, with *out filled, when every copy
// matches; a card blocks a sector whose copies do not.
bool decode_access_bits(const uint8_t* trailer, AccessBits* out);
// Writes bytes 6..8 of `trailer`.
void encode_access_bits(const AccessBits& bits, uint8_t* trailer);

// Data blocks: read, write, increment, and decrement/transfer/restore.
struct DataAccess {
    Grant read, write, increment, decrement;
};
// The trailer: key A is never readable.
struct TrailerAccess {
    Grant key_a_read, key_a_write, bits_read, bits_write, key_b_read, key_b_write;
};
DataAccess data_access(uint8_t condition);
TrailerAccess trailer_access(uint8_t condition);

// Where key B is readable (trailer conditions 000, 010, 001) it is data, not
// a key: it cannot authenticate, so what the tables give key B there is
// given to nobody.
bool key_b_readable(const AccessBits& bits);
// Whether key `k` can authenticate to the sector at all.
bool may_authenticate(const AccessBits& bits, KeyType k);
// Whether a grant lets key `k` act, given the sector's trailer condition.
bool permits(const AccessBits& bits, Grant g, KeyType k);

// The access bits can never be written again: the configuration is fixed
// for good (trailer conditions 000, 010, 100, 110, 111).
bool access_bits_frozen(const AccessBits& bits);

// What a read of a trailer with key `k` shows, from the stored 16 bytes:
// key A as zeros always, the access bits and byte 9 as stored, key B as
// stored only where the condition lets `k` read it, else zeros.
void trailer_as_read(const uint8_t* stored, KeyType k, uint8_t* shown);

// Whether byte `i` (0..15) of trailer `stored` may be written with key `k`.
bool trailer_byte_writable(const AccessBits& bits, int i, KeyType k);

}  // namespace pkm::card

#endif
