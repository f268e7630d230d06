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
// The header's version macros are the project's version.
constexpr bool same_text(const char* a, const char* b) {
    return *a == *b && (*a == '\0' || same_text(a + 1, b + 1));
}
static_assert(same_text(PKM_VERSION_STRING, PKM_PROJECT_VERSION),
              "PKM_VERSION_STRING in PkMifare232.h is not the project's version");
static_assert(PKM_VERSION_NUMBER == PKM_VERSION_MAJOR * 10000 + PKM_VERSION_MINOR * 100 +
                                        PKM_VERSION_PATCH,
              "PKM_VERSION_NUMBER");
}  // namespace
