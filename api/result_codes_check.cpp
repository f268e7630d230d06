// The public header names result codes, key modes and sizes for C callers;
// their homes inside the library are the protocol's tables. They must not
// drift.
#include "PkMifare232.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/requests.h"
#include "protocol/result.h"

namespace {
#define PKM_RESULT_COUNT(name, value, message) +1
static_assert(0 PKM_RESULT_CODES(PKM_RESULT_COUNT) == 8,
              "a result code without a PKM_RESULT_ name");
#undef PKM_RESULT_COUNT
using namespace pkm::protocol;
static_assert(PKM_RESULT_OK == kOk && PKM_RESULT_NOT_OPEN == kNotOpen &&
                  PKM_RESULT_BAD_REPLY == kBadReply && PKM_RESULT_WRITE_FAILED == kWriteFailed &&
                  PKM_RESULT_NO_ANSWER == kNoAnswer && PKM_RESULT_BAD_ANSWER == kBadAnswer &&
                  PKM_RESULT_BAD_ARGUMENTS == kBadArguments && PKM_RESULT_REFUSED == kRefused,
              "PkMifare232.h and the result table disagree");
// Key modes and the sizes callers see, against their homes in the protocol.
static_assert(PKM_KEY_A == request::kKeyModeA && PKM_KEY_B == request::kKeyModeB,
              "PkMifare232.h and the key modes disagree");
static_assert(PKM_KEY_SIZE == kKeySize, "PkMifare232.h and the key size disagree");
static_assert(variant::kVersion.reply_len_a == kMinReply + PKM_VERSION_SIZE,
              "the version reply carries PKM_VERSION_SIZE bytes after its status");
}  // namespace
