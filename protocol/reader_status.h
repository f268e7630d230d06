// The reader's status byte: the values this system's reader (and its
// simulator) sends, what each means, and what it says about the request.
// The library passes these through unchanged; the tools read them here.
//
// The values avoid the library's own result codes (1, 2, 3, 4, 6, 7, 255),
// so that a caller can tell the reader's refusal from a line failure.
// A reader with other firmware may use other values: an unknown value is
// shown as it is, and a key search treats it as "try the next key".
#ifndef PKM_PROTOCOL_READER_STATUS_H
#define PKM_PROTOCOL_READER_STATUS_H

#include <cstdint>

namespace pkm::protocol {

// What a status says about the request that got it.
enum class StatusKind : uint8_t {
    kOk,
    kWrongKey,    // the key does not open the sector: another key may
    kNotAllowed,  // the access bits forbid it with this key: the other key may
    kNoCard,      // no card: no key can help
    kRequest,     // the request itself is wrong (address, length, ...): no key helps
    kReader,      // reader commands (password, log-on), not card access
};

// X(name, value, kind, message)
#define PKM_READER_STATUSES(X)                                                                 \
    X(kStatusOk, 0x00, kOk, "success")                                                         \
    X(kStatusNoCard, 0x10, kNoCard, "no card in the field")                                    \
    X(kStatusAuthFailed, 0x11, kWrongKey, "the key does not open the sector")                  \
    X(kStatusBadAddress, 0x12, kRequest, "block, sector or range outside the card")            \
    X(kStatusBadLength, 0x13, kRequest, "length or data size does not fit")                    \
    X(kStatusBadKeyMode, 0x14, kRequest, "key mode other than A (0) or B (4)")                 \
    X(kStatusWrongPassword, 0x15, kReader, "the reader password does not match")               \
    X(kStatusNotLoggedOn, 0x16, kReader, "the reader wants a log-on first")                    \
    X(kStatusUnknownCommand, 0x17, kRequest, "the reader does not know the command")           \
    X(kStatusNotAllowed, 0x18, kNotAllowed, "the sector's access bits do not allow this with " \
                                            "this key")                                        \
    X(kStatusReadOnlyBlock, 0x19, kRequest, "block 0 (manufacturer block) is read-only")

enum ReaderStatus : uint8_t {
#define PKM_READER_STATUS_ENUM(name, value, kind, message) name = value,
    PKM_READER_STATUSES(PKM_READER_STATUS_ENUM)
#undef PKM_READER_STATUS_ENUM
};

struct StatusInfo {
    uint8_t value;
    StatusKind kind;
    const char* name;     // "NoCard"
    const char* message;  // "no card in the field"
};

// The entry for a known status, or nullptr.
const StatusInfo* find_status(uint8_t value);
// The meaning of a known status, or nullptr.
const char* status_message(uint8_t value);

// Whether a key search goes on after `status`: false for success and for
// "no card", which no key changes; true for everything else. A request the
// tool sends has passed its own checks of address and length, so a
// "request" status there comes from a reader that uses other values (its
// "wrong key" may be our "bad address"): the search goes on rather than
// give up on a key that would open the sector.
bool another_key_may_help(uint8_t status);

}  // namespace pkm::protocol

#endif
