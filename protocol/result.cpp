/*
 * Looks up the message or name of a result code through switches generated from the one code list,
 * with nullptr for other values.
 */
#include "result.h"

namespace pkm::protocol {

const char* result_message(uint8_t code) {
    switch (code) {
#define PKM_RESULT_MESSAGE(name, value, message) \
    case value:                                  \
        return message;
        PKM_RESULT_CODES(PKM_RESULT_MESSAGE)
#undef PKM_RESULT_MESSAGE
    }
    return nullptr;
}

const char* result_name(uint8_t code) {
    switch (code) {
// Turns the name into a string literal and points at its second character, so kOk gives "Ok".
#define PKM_RESULT_NAME(name, value, message) \
    case value:                               \
        return &#name[1];
        PKM_RESULT_CODES(PKM_RESULT_NAME)
#undef PKM_RESULT_NAME
    }
    return nullptr;
}

}  // namespace pkm::protocol
