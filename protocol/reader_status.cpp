#include "reader_status.h"

namespace pkm::protocol {
namespace {

constexpr StatusInfo kStatuses[] = {
// The name without its "kStatus" prefix (indexed, not added to: clang warns
// on pointer arithmetic on a string literal).
#define PKM_READER_STATUS_INFO(name, value, kind, message) \
    {value, StatusKind::kind, &#name[sizeof "kStatus" - 1], message},
    PKM_READER_STATUSES(PKM_READER_STATUS_INFO)
#undef PKM_READER_STATUS_INFO
};

}  // namespace

const StatusInfo* find_status(uint8_t value) {
    for (const StatusInfo& s : kStatuses)
        if (s.value == value) return &s;
    return nullptr;
}

const char* status_message(uint8_t value) {
    const StatusInfo* s = find_status(value);
    return s ? s->message : nullptr;
}

bool another_key_may_help(uint8_t status) {
    const StatusInfo* s = find_status(status);
    if (!s) return true;
    return s->kind != StatusKind::kOk && s->kind != StatusKind::kNoCard;
}

}  // namespace pkm::protocol
