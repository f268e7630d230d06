// The public header names the result codes for C callers; the protocol's
// result table is their home inside the library. They must not drift.
#include "PkMifare232.h"

#include "protocol/result.h"

namespace {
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

