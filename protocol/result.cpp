#include "result.h"

#include "api/PkMifare232.h"

namespace {
// The public header names the same codes for C callers; they must not drift.
#define PKM_RESULT_COUNT(name, value, message) +1
static_assert(0 PKM_RESULT_CODES(PKM_RESULT_COUNT) == 8, "a result code without a PKM_RESULT_ name");
#undef PKM_RESULT_COUNT
using namespace pkm::protocol;
static_assert(PKM_RESULT_OK == kOk && PKM_RESULT_NOT_OPEN == kNotOpen &&
                  PKM_RESULT_BAD_REPLY == kBadReply && PKM_RESULT_WRITE_FAILED == kWriteFailed &&
                  PKM_RESULT_NO_ANSWER == kNoAnswer && PKM_RESULT_BAD_ANSWER == kBadAnswer &&
                  PKM_RESULT_BAD_ARGUMENTS == kBadArguments && PKM_RESULT_REFUSED == kRefused,
              "PkMifare232.h and the result table disagree");
}  // namespace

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
#define PKM_RESULT_NAME(name, value, message) \
    case value:                               \
        return &#name[1];
        PKM_RESULT_CODES(PKM_RESULT_NAME)
#undef PKM_RESULT_NAME
    }
    return nullptr;
}

}  // namespace pkm::protocol
