#include "exchange.h"

#include "frame.h"
#include "result.h"

namespace pkm::protocol {
namespace {

bool length_accepted(const Variant& v, uint32_t len) {
    if (v.reply_or_longer) return len >= v.reply_len_a;
    return len == v.reply_len_a || len == v.reply_len_b;
}

}  // namespace

uint8_t run_exchange(Transport& line, const Variant& v, const uint8_t* request,
                     std::size_t request_len, uint8_t* reply, uint32_t* reply_len) {
    if (request_len == 0 || line.send(request, static_cast<uint32_t>(request_len)) != request_len)
        return kWriteFailed;

    uint32_t len = 0;
    uint8_t status = line.receive(reply, &len);
    if (status != 0) return v.pass_receive_failure ? status : uint8_t{kBadAnswer};
    if (len != 1) return kBadAnswer;
    if (reply[0] != kAck) return v.wrong_ack;
    if (v.reply_len_a == 0) return kOk;

    len = 0;
    status = line.receive(reply, &len);
    if (status != 0) return v.pass_receive_failure ? status : uint8_t{kBadAnswer};
    if (!length_accepted(v, len)) return kBadAnswer;
    if (!frame_well_formed(reply, len)) return v.malformed;
    const uint8_t reader_status = reply[kStatusOffset];
    if (v.status_must_be_zero && reader_status != 0) return kRefused;

    *reply_len = len;
    // The outcome of the final acknowledgement does not change the result:
    // the reply has been accepted either way.
    const uint8_t ack = kAck;
    line.send(&ack, 1);
    return v.status_must_be_zero ? uint8_t{kOk} : reader_status;
}

}  // namespace pkm::protocol
