// Result codes of the exported functions, with their meaning, kept in one
// list so that names and messages cannot drift apart from the codes.
#ifndef PKM_PROTOCOL_RESULT_H
#define PKM_PROTOCOL_RESULT_H

#include <cstdint>

namespace pkm::protocol {

// X(name, value, message)
#define PKM_RESULT_CODES(X)                                                                      \
    X(kOk, 0, "success")                                                                         \
    X(kNotOpen, 1, "the port is not open")                                                       \
    X(kBadReply, 2, "reply checksum wrong or frame malformed, or the line failed (device gone)") \
    X(kWriteFailed, 3, "the request could not be sent within 40 ms")                             \
    X(kNoAnswer, 4, "no answer from the reader within 1 s")                                      \
    X(kBadAnswer, 6, "no, late or malformed answer from the reader (wrong length or ack byte)")  \
    X(kBadArguments, 7, "arguments out of range")                                                \
    X(kRefused, 255, "the reader refused the request, or its reply was malformed")

enum Result : uint8_t {
#define PKM_RESULT_ENUM(name, value, message) name = value,
    PKM_RESULT_CODES(PKM_RESULT_ENUM)
#undef PKM_RESULT_ENUM
};

// The message for one of the library's own codes, or nullptr for a value
// that is not one of them (then it is a reader status passed through).
const char* result_message(uint8_t code);
// The enumerator's name without its k ("NoAnswer"), or nullptr.
const char* result_name(uint8_t code);

}  // namespace pkm::protocol

#endif
