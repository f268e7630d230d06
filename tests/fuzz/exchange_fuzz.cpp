// libFuzzer entry: the fuzzer's bytes script what the line delivers to one
// exchange. Checks the exchange's contract: the reply stays within its
// buffer, a final acknowledgement goes out only for an accepted reply, an
// accepted reply is a frame of the request's command, the result is a code
// the variant can give, and skipped chunks never extend the time limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/requests.h"

namespace {

using namespace pkm::protocol;

// Input: one byte choosing the variant (low bits) and the owed answers (bit
// 7: an earlier request of this command went unacknowledged, bit 5 makes it
// doubtful; bit 6: one was acknowledged but its reply did not come in
// time), then chunks as
// [status][length][length bytes]; a status below 3 is a receive failure.
class FuzzLine final : public Transport {
public:
    FuzzLine(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    uint8_t drop_stale() override { return 0; }

    uint32_t send(const uint8_t* bytes, uint32_t len) override {
        if (len == 1 && bytes[0] == kAck) ++acks;
        return len;
    }

    uint8_t receive(uint8_t* buf, uint32_t* len, bool fresh) override {
        if (fresh) ++fresh_waits;
        if (pos_ + 2 > size_) {
            *len = 0;
            return 4;
        }
        const uint8_t status = data_[pos_] % 8;  // mostly 0
        std::size_t n = data_[pos_ + 1] % (kBufferSize + 1);
        pos_ += 2;
        if (status >= 3) {
            n = n < size_ - pos_ ? n : size_ - pos_;
            std::memcpy(buf, data_ + pos_, n);
            pos_ += n;
            *len = static_cast<uint32_t>(n);
            return 0;
        }
        *len = 0;
        return status == 0 ? 4 : status;  // 1, 2 or 4
    }

    int acks = 0;
    int fresh_waits = 0;

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

const Variant* const kVariants[] = {&variant::kReset,   &variant::kAckOnly,  &variant::kVersion,
                                    &variant::kState,   &variant::kPassword, &variant::kStatus6,
                                    &variant::kCardType, &variant::kReadCard};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Variant& v = *kVariants[data[0] % (sizeof kVariants / sizeof kVariants[0])];
    FuzzLine line(data + 1, size - 1);
    uint8_t request[kBufferSize];
    const std::size_t request_len = request::version(request);
    uint8_t reply[kBufferSize];
    uint32_t reply_len = 0;
    History history;
    // Owed answers of the same command: unacknowledged, or its reply late.
    const bool owed = (data[0] & 0xC0) != 0;
    if (data[0] & 0x80) history.push(request[1], true, true, (data[0] & 0x20) != 0, line.now_ms());
    if (data[0] & 0x40) history.push(request[1], false, true, false, line.now_ms());
    const uint8_t r = run_exchange(line, v, request, request_len, reply, &reply_len, history);
    if (reply_len > kBufferSize) std::abort();
    if ((reply_len != 0) != (line.acks == 1) || line.acks > 1) std::abort();
    if (reply_len == 0 && !(r == 0 || r == 1 || r == 2 || r == 4 || r == 6 || r == 255)) std::abort();
    if (reply_len != 0 && (!frame_well_formed(reply, reply_len) || reply[1] != request[1]))
        std::abort();
    // Two time limits with nothing owed; with owed answers each answer
    // assigned may start a new one, at most twice per entry (ours included).
    if (line.fresh_waits > (owed ? 1 + 2 * 3 : 2)) std::abort();
    return 0;
}
