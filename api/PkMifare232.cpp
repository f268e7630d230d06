// The exported device functions. Each checks the link, checks its arguments,
// builds its request frame and lets the one table-driven exchange do the rest;
// then it copies its outputs. Two 96-byte stack buffers per call, no heap.
#include "PkMifare232.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "CPkMifare232.h"
#include "Turns.h"
#include "link/LinkAccess.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/requests.h"
#include "protocol/result.h"

namespace {

namespace proto = pkm::protocol;
namespace variant = pkm::protocol::variant;
namespace request = pkm::protocol::request;
using pkm::LinkAccess;

// The library's one link. Its destructor closes a link left open, so that
// unloading the library cannot leave the receiver running in unmapped code.
CPkMifare232 g_Link;

// Every exported function runs in its turn, so calls from several threads
// take turns in the order they came. Pelk_232_closecom draws a place ahead
// of every waiting call, ends a command in progress, then takes its turn to
// close.
pkm::api::Turns g_Turns;
using Turn = pkm::api::Turns::Turn;
// What the last exchange left for the next (in a turn).
proto::History g_History;

// Lets Pelk_232_closecom cut the light-and-beep wait short.
std::mutex g_WaitLock;
std::condition_variable g_WaitCv;
int g_ClosesPending = 0;  // under g_WaitLock

// The exchange's line: the link's own receive with a deadline that can be
// carried on, and stale input dropped before each request.
class LinkLine final : public proto::Transport {
public:
    explicit LinkLine(CPkMifare232& link) : link_(link) {}
    uint8_t drop_stale() override { return LinkAccess::drop_stale(link_); }
    uint32_t send(const uint8_t* data, uint32_t len) override { return link_.WriteCom(data, len); }
    uint8_t receive(uint8_t* buf, uint32_t* len, bool fresh) override {
        if (fresh) deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        return LinkAccess::take_chunk(link_, buf, len, deadline_);
    }
    bool closed() override { return !LinkAccess::is_open(link_); }
    uint8_t take_waiting(uint8_t* buf, uint32_t* len, uint32_t wait_ms) override {
        return LinkAccess::take_chunk(
            link_, buf, len, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
    }

private:
    CPkMifare232& link_;
    std::chrono::steady_clock::time_point deadline_{};
};

bool link_open() { return LinkAccess::is_open(g_Link); }

// In a forked child the link is its parent's: not open here, and the locks
// below may have been held by a parent's thread at the fork, so a call must
// not wait for them.
bool inherited() { return LinkAccess::inherited(g_Link); }

struct Reply {
    uint8_t bytes[proto::kBufferSize];
    uint32_t len = 0;  // stays 0 unless the reply was accepted
};

uint8_t exchange(const proto::Variant& v, const uint8_t* frame, std::size_t len, Reply& reply) {
    LinkLine line(g_Link);
    return proto::run_exchange(line, v, frame, len, reply.bytes, &reply.len, g_History);
}

// Sleeps ms milliseconds; false when Pelk_232_closecom cut it short.
bool pause_unless_closed(unsigned ms) {
    std::unique_lock<std::mutex> lock(g_WaitLock);
    return !g_WaitCv.wait_for(lock, std::chrono::milliseconds(ms),
                              [] { return g_ClosesPending != 0; });
}

}  // namespace

extern "C" {

uint8_t PKM_CALL Pelk_232_opencom(int32_t nPort) noexcept {
    // A child lets go of its parent's link before it opens one of its own.
    if (inherited()) g_Link.ClosePort();
    Turn turn(g_Turns);
    // The exchange knows a whole answer when it sees one; it need not wait
    // 20 ms for the line to say so.
    LinkAccess::set_frame_handoff(g_Link, true);
    if (g_Link.OpenPort(nPort) != 1) return 1;
    g_History = {};
    return 0;
}

uint8_t PKM_CALL Pelk_232_closecom(void) noexcept {
    if (inherited()) {
        // Only the child's copies of the descriptors are closed.
        g_Link.ClosePort();
        return 0;
    }
    // A place ahead of every waiting call first, so that none of them starts
    // on the link meanwhile. A command in progress on another thread holds
    // its turn until its exchange (or light-and-beep wait) ends: end it.
    // Nothing is freed until the turn is ours and the command has let go of
    // the link.
    pkm::api::Turns::Ticket ticket(g_Turns, pkm::api::Turns::Kind::kClose);
    {
        std::lock_guard<std::mutex> wait_lock(g_WaitLock);
        ++g_ClosesPending;
    }
    g_WaitCv.notify_all();
    LinkAccess::interrupt(g_Link);
    ticket.wait();
    g_Link.ClosePort();
    g_History = {};
    std::lock_guard<std::mutex> wait_lock(g_WaitLock);
    --g_ClosesPending;
    return 0;
}

uint8_t PKM_CALL Pelk_232_resetdv(void) noexcept {
    if (inherited()) return proto::kNotOpen;
    Turn turn(g_Turns);
    if (!link_open()) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    return exchange(variant::kReset, frame, request::reset(frame), reply);
}

uint8_t PKM_CALL Pelk_232_getdvver(uint8_t* pVer) noexcept {
    if (inherited()) return proto::kNotOpen;
    Turn turn(g_Turns);
    if (!link_open()) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pVer == nullptr) return proto::kBadArguments;
    const uint8_t result = exchange(variant::kVersion, frame, request::version(frame), reply);
    if (result != proto::kOk) return result;
    // A status-only reply carries no version: its offsets 4..6 would be the
    // checksum, the end byte and a byte beyond the reply.
    if (reply.len == variant::kVersion.reply_len_a) {
        std::memcpy(pVer, reply.bytes + proto::kDataOffset, 3);
    } else {
        std::memset(pVer, 0, 3);
    }
    return proto::kOk;
}

uint8_t PKM_CALL Pelk_232_getdvstate(uint8_t* pState) noexcept {
    if (inherited()) return proto::kNotOpen;
    Turn turn(g_Turns);
    if (!link_open()) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pState == nullptr) return proto::kBadArguments;
    const uint8_t result = exchange(variant::kState, frame, request::state(frame), reply);
    if (result != proto::kOk) return result;
    *pState = reply.len == variant::kState.reply_len_a ? reply.bytes[proto::kDataOffset] : 0;
    return proto::kOk;
}

uint8_t PKM_CALL Pelk_232_lightbeepdv(int32_t bFlag, int32_t nA, int32_t nB) noexcept {
    if (inherited()) return proto::kNotOpen;
    Turn turn(g_Turns);
    if (!link_open()) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    const uint8_t result =
        exchange(variant::kAckOnly, frame, request::light_beep(bFlag, nA, nB, frame), reply);
    if (result != proto::kOk) return result;
    // The reader is busy lighting and beeping for this long.
    const unsigned a = static_cast<uint8_t>(nA), b = static_cast<uint8_t>(nB);
    if (!pause_unless_closed(50u + 230u * a + 600u * b)) return proto::kNotOpen;
    return proto::kOk;
}

uint8_t PKM_CALL Pelk_232_sleepdv(int32_t bFlag) noexcept {
    if (inherited()) return proto::kNotOpen;
    Turn turn(g_Turns);
    if (!link_open()) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    return exchange(variant::kAckOnly, frame, request::sleep(bFlag, frame), reply);
}

uint8_t PKM_CALL Pelk_232_logondv(const uint8_t* pPwd) noexcept {
    if (inherited()) return proto::kNotOpen;
    Turn turn(g_Turns);
    if (!link_open()) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pPwd == nullptr) return proto::kBadArguments;
    return exchange(variant::kPassword, frame, request::logon(pPwd, frame), reply);
}

uint8_t PKM_CALL Pelk_232_initdvpwd(const uint8_t* pPwd) noexcept {
    if (inherited()) return proto::kNotOpen;
    Turn turn(g_Turns);
    if (!link_open()) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pPwd == nullptr) return proto::kBadArguments;
    return exchange(variant::kPassword, frame, request::set_password(pPwd, frame), reply);
}

uint8_t PKM_CALL Pelk_232_changedvpwd(const uint8_t* pOld, const uint8_t* pNew) noexcept {
    if (inherited()) return proto::kNotOpen;
    Turn turn(g_Turns);
    if (!link_open()) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pOld == nullptr || pNew == nullptr) return proto::kBadArguments;
    return exchange(variant::kStatus6, frame, request::change_password(pOld, pNew, frame), reply);
}

uint8_t PKM_CALL Pelk_232_getcardtype(int32_t nMode, uint8_t* pType, uint8_t* pInfo) noexcept {
    if (inherited()) return proto::kNotOpen;
    Turn turn(g_Turns);
    if (!link_open()) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pType == nullptr || pInfo == nullptr) return proto::kBadArguments;
    const uint8_t result =
        exchange(variant::kCardType, frame, request::card_type(nMode, frame), reply);
    if (reply.len != variant::kCardType.reply_len_a) return result;  // a failure, or a status-only reply
    *pType = reply.bytes[proto::kDataOffset];
    std::memcpy(pInfo, reply.bytes + proto::kDataOffset + 1, 8);
    return proto::kOk;
}

uint8_t PKM_CALL Pelk_232_readcard(int32_t nAddr, int32_t nBlocks, int32_t nOffset, int32_t nKeyMode,
                          const uint8_t* pKey, int32_t* pLen, uint8_t* pData) noexcept {
    if (inherited()) return proto::kNotOpen;
    Turn turn(g_Turns);
    if (!link_open()) return proto::kNotOpen;
    if (pKey == nullptr || pLen == nullptr || pData == nullptr) return proto::kBadArguments;
    const int32_t wanted = *pLen;
    if (!request::block_number_ok(nAddr) ||
        !request::card_arguments_ok(nBlocks, nOffset, nKeyMode, wanted))
        return proto::kBadArguments;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    const uint8_t result =
        exchange(variant::kReadCard, frame,
                 request::read_card(nAddr, nBlocks, nOffset, nKeyMode, pKey, wanted, frame), reply);
    if (reply.len == 0) return result;
    // The data the reply carries, whatever its status and however much was
    // wanted: at most 90 bytes, the room pData is documented to have.
    const uint32_t data_len = reply.len - static_cast<uint32_t>(proto::kMinReply);
    *pLen = static_cast<int32_t>(data_len);
    if (data_len != 0) std::memcpy(pData, reply.bytes + proto::kDataOffset, data_len);
    return result;
}

uint8_t PKM_CALL Pelk_232_writecard(int32_t nAddr, int32_t nBlocks, int32_t nOffset, int32_t nKeyMode,
                           const uint8_t* pKey, int32_t nLen, const uint8_t* pData) noexcept {
    if (inherited()) return proto::kNotOpen;
    Turn turn(g_Turns);
    if (!link_open()) return proto::kNotOpen;
    if (!request::block_number_ok(nAddr) ||
        !request::card_arguments_ok(nBlocks, nOffset, nKeyMode, nLen))
        return proto::kBadArguments;
    // No data to send needs no data pointer.
    if (pKey == nullptr || (nLen != 0 && pData == nullptr)) return proto::kBadArguments;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    return exchange(
        variant::kStatus6, frame,
        request::write_card(nAddr, nBlocks, nOffset, nKeyMode, pKey, nLen, pData, frame), reply);
}

uint8_t PKM_CALL Pelk_232_changepwd(int32_t nAddr, int32_t nMode, const uint8_t* pOld,
                           const uint8_t* pNew) noexcept {
    if (inherited()) return proto::kNotOpen;
    Turn turn(g_Turns);
    if (!link_open()) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pOld == nullptr || pNew == nullptr) return proto::kBadArguments;
    if (!request::block_number_ok(nAddr)) return proto::kBadArguments;
    return exchange(variant::kStatus6, frame, request::change_key(nAddr, nMode, pOld, pNew, frame),
                    reply);
}

}  // extern "C"
