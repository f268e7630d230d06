// The exported device functions. Each checks the link, checks its arguments,
// builds its payload and lets the one table-driven exchange do the rest; then
// it copies its outputs. Two 96-byte stack buffers per call, no heap.
#include "PkMifare232.h"

#include <cstring>

#include "link/CPkMifare232.h"
#include "link/LinkAccess.h"
#include "platform/platform.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/result.h"

namespace {

namespace proto = pkm::protocol;
namespace variant = pkm::protocol::variant;

// The library's one link. Its destructor closes a link left open, so that
// unloading the library cannot leave the receiver running in unmapped code.
CPkMifare232 g_Link;

class LinkLine final : public proto::Transport {
public:
    explicit LinkLine(CPkMifare232& link) : link_(link) {}
    uint32_t send(const uint8_t* data, uint32_t len) override { return link_.WriteCom(data, len); }
    uint8_t receive(uint8_t* buf, uint32_t* len) override { return link_.ReadCom(buf, len); }

private:
    CPkMifare232& link_;
};

bool link_open() { return pkm::LinkAccess::is_open(g_Link); }

struct Reply {
    uint8_t bytes[proto::kBufferSize];
    uint32_t len = 0;  // stays 0 unless the reply was accepted
};

uint8_t exchange(uint8_t code, const uint8_t* payload, std::size_t payload_len,
                 const proto::Variant& v, Reply& reply) {
    uint8_t request[proto::kBufferSize];
    const std::size_t len = proto::build_frame(code, payload, payload_len, request);
    LinkLine line(g_Link);
    return proto::run_exchange(line, v, request, len, reply.bytes, &reply.len);
}

uint8_t low_byte(int32_t value) { return static_cast<uint8_t>(value & 0xFF); }

// Card data ranges: part of one block (blocks 0) or 1..3 whole blocks. The
// bound for a part block is computed without a sum that could wrap.
bool card_arguments_ok(int32_t blocks, int32_t offset, int32_t key_mode, int32_t length) {
    if (blocks < 0 || blocks > 3 || length < 0) return false;
    if (blocks == 0) {
        const int32_t low = low_byte(offset);
        if (low > 16 || length > 16 - low) return false;
    } else if (length != 16 * blocks) {
        return false;
    }
    const uint8_t mode = low_byte(key_mode);
    return mode == 0 || mode == 4;
}

// hi, lo, blocks, offset, length mod 16, key mode, masked key
constexpr std::size_t kCardHeader = 12;
void card_header(int32_t addr, int32_t blocks, int32_t offset, int32_t key_mode,
                 const uint8_t* key, int32_t length, uint8_t* out) {
    proto::address_bytes(addr, out);
    out[2] = low_byte(blocks);
    out[3] = low_byte(offset);
    out[4] = static_cast<uint8_t>(length % 16);
    out[5] = low_byte(key_mode);
    proto::mask_key(key, out + 6);
}

}  // namespace

extern "C" {

uint8_t Pelk_232_opencom(int32_t nPort) noexcept { return g_Link.OpenPort(nPort) == 1 ? 0 : 1; }

uint8_t Pelk_232_closecom(void) noexcept {
    g_Link.ClosePort();
    return 0;
}

uint8_t Pelk_232_resetdv(void) noexcept {
    if (!link_open()) return proto::kNotOpen;
    Reply reply;
    return exchange(proto::kCmdReset, nullptr, 0, variant::kReset, reply);
}

uint8_t Pelk_232_getdvver(uint8_t* pVer) noexcept {
    if (!link_open()) return proto::kNotOpen;
    Reply reply;
    const uint8_t result = exchange(proto::kCmdVersion, nullptr, 0, variant::kVersion, reply);
    if (result != proto::kOk) return result;
    // A status-only reply carries no version: its offsets 4..6 would be the
    // checksum, the end byte and a byte beyond the reply.
    if (reply.len == 9) {
        std::memcpy(pVer, reply.bytes + proto::kDataOffset, 3);
    } else {
        std::memset(pVer, 0, 3);
    }
    return proto::kOk;
}

uint8_t Pelk_232_getdvstate(uint8_t* pState) noexcept {
    if (!link_open()) return proto::kNotOpen;
    Reply reply;
    const uint8_t result = exchange(proto::kCmdState, nullptr, 0, variant::kState, reply);
    if (result != proto::kOk) return result;
    *pState = reply.len == 7 ? reply.bytes[proto::kDataOffset] : 0;
    return proto::kOk;
}

uint8_t Pelk_232_lightbeepdv(int32_t bFlag, int32_t nA, int32_t nB) noexcept {
    if (!link_open()) return proto::kNotOpen;
    const uint8_t payload[3] = {static_cast<uint8_t>(bFlag != 0 ? 1 : 0), low_byte(nA), low_byte(nB)};
    Reply reply;
    const uint8_t result = exchange(proto::kCmdLightBeep, payload, sizeof payload, variant::kAckOnly, reply);
    if (result != proto::kOk) return result;
    // The reader is busy lighting and beeping for this long.
    pkm::platform::sleep_ms(50u + 230u * payload[1] + 600u * payload[2]);
    return proto::kOk;
}

uint8_t Pelk_232_sleepdv(int32_t bFlag) noexcept {
    if (!link_open()) return proto::kNotOpen;
    const uint8_t payload[1] = {static_cast<uint8_t>(bFlag == 0 ? 1 : 0)};  // goes out inverted
    Reply reply;
    return exchange(proto::kCmdSleep, payload, sizeof payload, variant::kAckOnly, reply);
}

static uint8_t password_command(uint8_t code, const uint8_t* pwd) {
    if (!link_open()) return proto::kNotOpen;
    uint8_t payload[proto::kKeySize];
    proto::mask_key(pwd, payload);
    Reply reply;
    return exchange(code, payload, sizeof payload, variant::kPassword, reply);
}

uint8_t Pelk_232_logondv(const uint8_t* pPwd) noexcept { return password_command(proto::kCmdLogon, pPwd); }

uint8_t Pelk_232_initdvpwd(const uint8_t* pPwd) noexcept { return password_command(proto::kCmdSetPassword, pPwd); }

uint8_t Pelk_232_changedvpwd(const uint8_t* pOld, const uint8_t* pNew) noexcept {
    if (!link_open()) return proto::kNotOpen;
    uint8_t payload[2 * proto::kKeySize];
    proto::mask_key(pOld, payload);
    proto::mask_key(pNew, payload + proto::kKeySize);
    Reply reply;
    return exchange(proto::kCmdChangePassword, payload, sizeof payload, variant::kStatus6, reply);
}

uint8_t Pelk_232_getcardtype(int32_t nMode, uint8_t* pType, uint8_t* pInfo) noexcept {
    if (!link_open()) return proto::kNotOpen;
    const uint8_t payload[1] = {low_byte(nMode)};
    Reply reply;
    const uint8_t result = exchange(proto::kCmdCardType, payload, sizeof payload, variant::kCardType, reply);
    if (reply.len != 15) return result;  // a failure, or a status-only reply
    *pType = reply.bytes[proto::kDataOffset];
    std::memcpy(pInfo, reply.bytes + proto::kDataOffset + 1, 8);
    return proto::kOk;
}

uint8_t Pelk_232_readcard(int32_t nAddr, int32_t nBlocks, int32_t nOffset, int32_t nKeyMode,
                          const uint8_t* pKey, int32_t* pLen, uint8_t* pData) noexcept {
    if (!link_open()) return proto::kNotOpen;
    if (!card_arguments_ok(nBlocks, nOffset, nKeyMode, *pLen)) return proto::kBadArguments;
    uint8_t payload[kCardHeader];
    card_header(nAddr, nBlocks, nOffset, nKeyMode, pKey, *pLen, payload);
    Reply reply;
    const uint8_t result = exchange(proto::kCmdReadCard, payload, sizeof payload, variant::kReadCard, reply);
    if (reply.len == 0) return result;
    // The data the reply carries, whatever its status and however much was
    // wanted: at most 90 bytes, the room pData is documented to have.
    const uint32_t data_len = reply.len - static_cast<uint32_t>(proto::kMinReply);
    *pLen = static_cast<int32_t>(data_len);
    if (data_len != 0) std::memcpy(pData, reply.bytes + proto::kDataOffset, data_len);
    return result;
}

uint8_t Pelk_232_writecard(int32_t nAddr, int32_t nBlocks, int32_t nOffset, int32_t nKeyMode,
                           const uint8_t* pKey, int32_t nLen, const uint8_t* pData) noexcept {
    if (!link_open()) return proto::kNotOpen;
    if (!card_arguments_ok(nBlocks, nOffset, nKeyMode, nLen)) return proto::kBadArguments;
    uint8_t payload[kCardHeader + 48];
    card_header(nAddr, nBlocks, nOffset, nKeyMode, pKey, nLen, payload);
    if (nLen != 0) std::memcpy(payload + kCardHeader, pData, static_cast<std::size_t>(nLen));
    Reply reply;
    return exchange(proto::kCmdWriteCard, payload, kCardHeader + static_cast<std::size_t>(nLen),
                    variant::kStatus6, reply);
}

uint8_t Pelk_232_changepwd(int32_t nAddr, int32_t nMode, const uint8_t* pOld, const uint8_t* pNew) noexcept {
    if (!link_open()) return proto::kNotOpen;
    uint8_t payload[3 + 2 * proto::kKeySize];
    proto::address_bytes(nAddr, payload);
    payload[2] = low_byte(nMode);
    proto::mask_key(pOld, payload + 3);
    proto::mask_key(pNew, payload + 3 + proto::kKeySize);
    Reply reply;
    return exchange(proto::kCmdChangeKey, payload, sizeof payload, variant::kStatus6, reply);
}

}  // extern "C"
