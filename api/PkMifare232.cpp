// The exported device functions. Each checks the link, checks its arguments,
// builds its request frame and lets the one table-driven exchange do the rest;
// then it copies its outputs. Two 96-byte stack buffers per call, no heap.
//
// Every function works on a handle (pkm_reader): its own link, its own turns
// and its own owed-answer history. The 14 Pelk_232_* functions are the
// default handle's, the library's one link.
#include "PkMifare232.h"

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "CPkMifare232.h"
#include "Turns.h"
#include "link/LinkAccess.h"
#include "platform/platform.h"
#include "platform/port_name.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/requests.h"
#include "protocol/result.h"

namespace proto = pkm::protocol;

// A reader: one link with everything its calls share, and nothing shared
// with another handle.
struct pkm_reader {
    explicit pkm_reader(bool is_default) : is_default(is_default) {}

    // Its destructor closes a link left open, so that unloading the library
    // cannot leave the receiver running in unmapped code.
    CPkMifare232 link;
    // Calls take turns in the order they came. Closing draws a place ahead
    // of every waiting call, ends a command in progress, then takes its
    // turn to close.
    pkm::api::Turns turns;
    // What the last exchange left for the next (in a turn).
    proto::History history;

    // Lets closing cut the light-and-beep wait short.
    std::mutex wait_lock;
    std::condition_variable wait_cv;
    int closes_pending = 0;  // under wait_lock

    // The device the link opened; empty while closed. Written in a turn and
    // under device_lock, read under device_lock alone, so that asking for it
    // does not wait for a long call (a light-and-beep wait) to end.
    std::mutex device_lock;
    char device[pkm::platform::kPortPathSize] = {};

    const bool is_default;
    // The process that made the handle (0 for the default handle). In a
    // forked child, a handle of the parent's is closed for good: its locks
    // may have been held by a parent's thread at the fork, so the child
    // neither waits for them nor frees them.
    const uint64_t made_in = is_default ? 0 : pkm::platform::current_process();
    // The handles pkm_open made and pkm_free has not freed (under
    // g_HandlesLock), closed when the library is unloaded.
    pkm_reader* prev = nullptr;
    pkm_reader* next = nullptr;
};

namespace {

namespace variant = pkm::protocol::variant;
namespace request = pkm::protocol::request;
namespace platform = pkm::platform;
using pkm::LinkAccess;
using Turn = pkm::api::Turns::Turn;

// The default handle, whose link is the library's one link that the 14
// functions use.
pkm_reader g_Default(true);

std::mutex g_HandlesLock;
pkm_reader* g_Handles = nullptr;  // under g_HandlesLock
// At unload, every handle still open is closed, not freed: the application
// may still hold the pointer, and no call can follow the unload.
struct CloseAtUnload {
    ~CloseAtUnload() {
        // Not waited for: in a forked child a thread of the parent may have
        // held it at the fork. (Making or freeing a handle while the library
        // is unloaded is the application's error anyway.)
        std::unique_lock<std::mutex> lock(g_HandlesLock, std::try_to_lock);
        for (pkm_reader* r = g_Handles; r != nullptr; r = r->next) r->link.ClosePort();
    }
} g_CloseAtUnload;

// The calling thread's account of its last failed open (pkm_last_error).
thread_local char t_LastError[512];

void set_last_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(t_LastError, sizeof t_LastError, format, args);
    va_end(args);
}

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

bool link_open(pkm_reader& r) { return LinkAccess::is_open(r.link); }

// In a forked child the link is its parent's: not open here, and the locks
// of the handle may have been held by a parent's thread at the fork, so a
// call must not wait for them.
bool inherited(pkm_reader& r) {
    return (r.made_in != 0 && r.made_in != platform::current_process()) ||
           LinkAccess::inherited(r.link);
}

struct Reply {
    uint8_t bytes[proto::kBufferSize];
    uint32_t len = 0;  // stays 0 unless the reply was accepted
};

uint8_t exchange(pkm_reader& r, const proto::Variant& v, const uint8_t* frame, std::size_t len,
                 Reply& reply) {
    LinkLine line(r.link);
    return proto::run_exchange(line, v, frame, len, reply.bytes, &reply.len, r.history);
}

// Sleeps ms milliseconds; false when closing cut it short.
bool pause_unless_closed(pkm_reader& r, unsigned ms) {
    std::unique_lock<std::mutex> lock(r.wait_lock);
    return !r.wait_cv.wait_for(lock, std::chrono::milliseconds(ms),
                               [&r] { return r.closes_pending != 0; });
}

// What a port text names: a number (the "com<n>" rule of "Ports"), or a
// device by its path, or on Windows by its name (COM12, \\.\COM12).
// False, with the reason in last error, when it names nothing.
bool device_of(const char* port, char* path, std::size_t size) {
    const char* digits = port;
    if (*digits == '-' || *digits == '+') ++digits;
    bool number = *digits != '\0';
    for (const char* c = digits; *c != '\0'; ++c) number = number && *c >= '0' && *c <= '9';
    if (number) {
        errno = 0;
        char* end = nullptr;
        const long n = std::strtol(port, &end, 10);
        if (errno != 0 || n < INT32_MIN || n > INT32_MAX ||
            !platform::resolve_port(static_cast<int>(n), path, size)) {
            set_last_error("port %s names no device", port);
            return false;
        }
        return true;
    }
#ifdef _WIN32
    // COM<n> in any case, as Windows names it; the device namespace opens
    // COM10 and above too.
    if ((port[0] == 'C' || port[0] == 'c') && (port[1] == 'O' || port[1] == 'o') &&
        (port[2] == 'M' || port[2] == 'm') && port[3] >= '1' && port[3] <= '9') {
        bool com = true;
        for (const char* c = port + 3; *c != '\0'; ++c) com = com && *c >= '0' && *c <= '9';
        if (com) {
            const int written = std::snprintf(path, size, "\\\\.\\COM%s", port + 3);
            return written > 0 && static_cast<std::size_t>(written) < size;
        }
    }
#endif
    const std::size_t len = std::strlen(port);
    if (len == 0 || len >= size) {
        set_last_error(len == 0 ? "an empty port names no device" : "the port name is too long");
        return false;
    }
    std::memcpy(path, port, len + 1);
    return true;
}

const char* why_not(platform::OpenError error) {
    switch (error) {
        case platform::OpenError::kNoDevice: return "does not exist";
        case platform::OpenError::kPermission: return "may not be opened (permission denied)";
        case platform::OpenError::kBusy: return "is held by another program or link";
        case platform::OpenError::kNotSerial: return "is not a serial line";
        default: return "could not be opened";
    }
}

// Opens r on `path`, in r's turn; 0 or 1, with the reason in last error.
uint8_t open_device(pkm_reader& r, const char* path) {
    // The exchange knows a whole answer when it sees one; it need not wait
    // 20 ms for the line to say so.
    LinkAccess::set_frame_handoff(r.link, true);
    platform::OpenError error = platform::OpenError::kNone;
    switch (LinkAccess::open_device(r.link, path, &error)) {
        case LinkAccess::OpenFailure::kNone:
            break;
        case LinkAccess::OpenFailure::kAlreadyOpen: {
            std::lock_guard<std::mutex> lock(r.device_lock);
            set_last_error("the reader is already open, on %s", r.device);
            return proto::kNotOpen;
        }
        case LinkAccess::OpenFailure::kDevice:
            set_last_error("%s %s", path, why_not(error));
            return proto::kNotOpen;
        case LinkAccess::OpenFailure::kSettings:
            set_last_error("%s: its line settings (19200 baud, 8N1) could not be applied", path);
            return proto::kNotOpen;
        default:
            set_last_error("%s: no events or receiver thread could be made for it", path);
            return proto::kNotOpen;
    }
    {
        std::lock_guard<std::mutex> lock(r.device_lock);
        std::snprintf(r.device, sizeof r.device, "%s", path);
    }
    t_LastError[0] = '\0';
    r.history = {};
    return proto::kOk;
}

uint8_t open_port_text(pkm_reader& r, const char* port) {
    if (r.made_in != 0 && r.made_in != platform::current_process()) {
        set_last_error("the reader was made by another process (this is a fork of it)");
        r.link.ClosePort();
        return proto::kNotOpen;
    }
    if (inherited(r)) r.link.ClosePort();
    Turn turn(r.turns);
    char path[platform::kPortPathSize];
    if (!device_of(port, path, sizeof path)) {
        // An open link stays as it is.
        return proto::kNotOpen;
    }
    return open_device(r, path);
}

uint8_t close_reader(pkm_reader& r) {
    if (inherited(r)) {
        // Only the child's copies of the descriptors are closed.
        r.link.ClosePort();
        return proto::kOk;
    }
    // A place ahead of every waiting call first, so that none of them starts
    // on the link meanwhile. A command in progress on another thread holds
    // its turn until its exchange (or light-and-beep wait) ends: end it.
    // Nothing is freed until the turn is ours and the command has let go of
    // the link.
    pkm::api::Turns::Ticket ticket(r.turns, pkm::api::Turns::Kind::kClose);
    {
        std::lock_guard<std::mutex> wait_lock(r.wait_lock);
        ++r.closes_pending;
    }
    r.wait_cv.notify_all();
    LinkAccess::interrupt(r.link);
    ticket.wait();
    r.link.ClosePort();
    r.history = {};
    {
        std::lock_guard<std::mutex> lock(r.device_lock);
        r.device[0] = '\0';
    }
    std::lock_guard<std::mutex> wait_lock(r.wait_lock);
    --r.closes_pending;
    return proto::kOk;
}

// Copies text into buf (len bytes, terminator included, cut if need be);
// returns the text's whole length.
std::size_t copy_out(const char* text, char* buf, std::size_t len) {
    const std::size_t whole = std::strlen(text);
    if (buf != nullptr && len != 0) {
        const std::size_t n = whole < len - 1 ? whole : len - 1;
        std::memcpy(buf, text, n);
        buf[n] = '\0';
    }
    return whole;
}

}  // namespace

extern "C" {

const char* PKM_CALL pkm_version(void) noexcept { return PKM_VERSION_STRING; }

uint8_t PKM_CALL pkm_open(const char* port, pkm_reader** out) noexcept {
    if (out == nullptr) return proto::kBadArguments;
    *out = nullptr;
    if (port == nullptr) return proto::kBadArguments;
    pkm_reader* r = new (std::nothrow) pkm_reader(false);
    if (r == nullptr) {
        set_last_error("no memory for a reader");
        return proto::kNotOpen;
    }
    const uint8_t result = open_port_text(*r, port);
    if (result != proto::kOk) {
        delete r;
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(g_HandlesLock);
        r->next = g_Handles;
        if (g_Handles != nullptr) g_Handles->prev = r;
        g_Handles = r;
    }
    *out = r;
    return proto::kOk;
}

uint8_t PKM_CALL pkm_reopen(pkm_reader* r, const char* port) noexcept {
    if (r == nullptr || port == nullptr) return proto::kBadArguments;
    return open_port_text(*r, port);
}

uint8_t PKM_CALL pkm_close(pkm_reader* r) noexcept {
    if (r == nullptr) return proto::kOk;
    return close_reader(*r);
}

void PKM_CALL pkm_free(pkm_reader* r) noexcept {
    if (r == nullptr) return;
    if (inherited(*r)) {
        // A parent's handle: the child's copies of its descriptors are
        // closed, the rest is left to the parent (see made_in).
        r->link.ClosePort();
        return;
    }
    close_reader(*r);
    if (r->is_default) return;  // the library's own: closed, never freed
    {
        std::lock_guard<std::mutex> lock(g_HandlesLock);
        if (r->prev != nullptr) r->prev->next = r->next;
        else g_Handles = r->next;
        if (r->next != nullptr) r->next->prev = r->prev;
    }
    delete r;
}

pkm_reader* PKM_CALL pkm_default(void) noexcept { return &g_Default; }

size_t PKM_CALL pkm_last_error(char* buf, size_t len) noexcept {
    return copy_out(t_LastError, buf, len);
}

size_t PKM_CALL pkm_device(pkm_reader* r, char* buf, size_t len) noexcept {
    if (r == nullptr) return copy_out("", buf, len);
    if (inherited(*r)) return copy_out("", buf, len);
    std::lock_guard<std::mutex> lock(r->device_lock);
    return copy_out(r->device, buf, len);
}

uint8_t PKM_CALL pkm_opencom(pkm_reader* r, int32_t nPort) noexcept {
    if (r == nullptr) return proto::kNotOpen;
    if (r->made_in != 0 && r->made_in != platform::current_process()) {
        set_last_error("the reader was made by another process (this is a fork of it)");
        r->link.ClosePort();
        return proto::kNotOpen;
    }
    // A child lets go of its parent's link before it opens one of its own.
    if (inherited(*r)) r->link.ClosePort();
    Turn turn(r->turns);
    char path[platform::kPortPathSize];
    if (!platform::resolve_port(nPort, path, sizeof path)) {
        set_last_error("port %d names no device", static_cast<int>(nPort));
        return proto::kNotOpen;
    }
    return open_device(*r, path);
}

uint8_t PKM_CALL pkm_closecom(pkm_reader* r) noexcept { return pkm_close(r); }

uint8_t PKM_CALL pkm_resetdv(pkm_reader* r) noexcept {
    if (r == nullptr || inherited(*r)) return proto::kNotOpen;
    Turn turn(r->turns);
    if (!link_open(*r)) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    return exchange(*r, variant::kReset, frame, request::reset(frame), reply);
}

uint8_t PKM_CALL pkm_getdvver(pkm_reader* r, uint8_t* pVer) noexcept {
    if (r == nullptr || inherited(*r)) return proto::kNotOpen;
    Turn turn(r->turns);
    if (!link_open(*r)) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pVer == nullptr) return proto::kBadArguments;
    const uint8_t result = exchange(*r, variant::kVersion, frame, request::version(frame), reply);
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

uint8_t PKM_CALL pkm_getdvstate(pkm_reader* r, uint8_t* pState) noexcept {
    if (r == nullptr || inherited(*r)) return proto::kNotOpen;
    Turn turn(r->turns);
    if (!link_open(*r)) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pState == nullptr) return proto::kBadArguments;
    const uint8_t result = exchange(*r, variant::kState, frame, request::state(frame), reply);
    if (result != proto::kOk) return result;
    *pState = reply.len == variant::kState.reply_len_a ? reply.bytes[proto::kDataOffset] : 0;
    return proto::kOk;
}

uint8_t PKM_CALL pkm_lightbeepdv(pkm_reader* r, int32_t bFlag, int32_t nA, int32_t nB) noexcept {
    if (r == nullptr || inherited(*r)) return proto::kNotOpen;
    Turn turn(r->turns);
    if (!link_open(*r)) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    const uint8_t result =
        exchange(*r, variant::kAckOnly, frame, request::light_beep(bFlag, nA, nB, frame), reply);
    if (result != proto::kOk) return result;
    // The reader is busy lighting and beeping for this long.
    const unsigned a = static_cast<uint8_t>(nA), b = static_cast<uint8_t>(nB);
    if (!pause_unless_closed(*r, 50u + 230u * a + 600u * b)) return proto::kNotOpen;
    return proto::kOk;
}

uint8_t PKM_CALL pkm_sleepdv(pkm_reader* r, int32_t bFlag) noexcept {
    if (r == nullptr || inherited(*r)) return proto::kNotOpen;
    Turn turn(r->turns);
    if (!link_open(*r)) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    return exchange(*r, variant::kAckOnly, frame, request::sleep(bFlag, frame), reply);
}

uint8_t PKM_CALL pkm_logondv(pkm_reader* r, const uint8_t* pPwd) noexcept {
    if (r == nullptr || inherited(*r)) return proto::kNotOpen;
    Turn turn(r->turns);
    if (!link_open(*r)) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pPwd == nullptr) return proto::kBadArguments;
    return exchange(*r, variant::kPassword, frame, request::logon(pPwd, frame), reply);
}

uint8_t PKM_CALL pkm_initdvpwd(pkm_reader* r, const uint8_t* pPwd) noexcept {
    if (r == nullptr || inherited(*r)) return proto::kNotOpen;
    Turn turn(r->turns);
    if (!link_open(*r)) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pPwd == nullptr) return proto::kBadArguments;
    return exchange(*r, variant::kPassword, frame, request::set_password(pPwd, frame), reply);
}

uint8_t PKM_CALL pkm_changedvpwd(pkm_reader* r, const uint8_t* pOld, const uint8_t* pNew) noexcept {
    if (r == nullptr || inherited(*r)) return proto::kNotOpen;
    Turn turn(r->turns);
    if (!link_open(*r)) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pOld == nullptr || pNew == nullptr) return proto::kBadArguments;
    return exchange(*r, variant::kStatus6, frame, request::change_password(pOld, pNew, frame), reply);
}

uint8_t PKM_CALL pkm_getcardtype(pkm_reader* r, int32_t nMode, uint8_t* pType, uint8_t* pInfo) noexcept {
    if (r == nullptr || inherited(*r)) return proto::kNotOpen;
    Turn turn(r->turns);
    if (!link_open(*r)) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pType == nullptr || pInfo == nullptr) return proto::kBadArguments;
    const uint8_t result =
        exchange(*r, variant::kCardType, frame, request::card_type(nMode, frame), reply);
    if (reply.len != variant::kCardType.reply_len_a) return result;  // a failure, or a status-only reply
    *pType = reply.bytes[proto::kDataOffset];
    std::memcpy(pInfo, reply.bytes + proto::kDataOffset + 1, 8);
    return proto::kOk;
}

uint8_t PKM_CALL pkm_readcard(pkm_reader* r, int32_t nAddr, int32_t nBlocks, int32_t nOffset, int32_t nKeyMode,
                          const uint8_t* pKey, int32_t* pLen, uint8_t* pData) noexcept {
    if (r == nullptr || inherited(*r)) return proto::kNotOpen;
    Turn turn(r->turns);
    if (!link_open(*r)) return proto::kNotOpen;
    if (pKey == nullptr || pLen == nullptr || pData == nullptr) return proto::kBadArguments;
    const int32_t wanted = *pLen;
    if (!request::block_number_ok(nAddr) ||
        !request::card_arguments_ok(nBlocks, nOffset, nKeyMode, wanted))
        return proto::kBadArguments;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    const uint8_t result =
        exchange(*r, variant::kReadCard, frame,
                 request::read_card(nAddr, nBlocks, nOffset, nKeyMode, pKey, wanted, frame), reply);
    if (reply.len == 0) return result;
    // The data the reply carries, whatever its status and however much was
    // wanted: at most 90 bytes, the room pData is documented to have.
    const uint32_t data_len = reply.len - static_cast<uint32_t>(proto::kMinReply);
    *pLen = static_cast<int32_t>(data_len);
    if (data_len != 0) std::memcpy(pData, reply.bytes + proto::kDataOffset, data_len);
    return result;
}

uint8_t PKM_CALL pkm_writecard(pkm_reader* r, int32_t nAddr, int32_t nBlocks, int32_t nOffset, int32_t nKeyMode,
                           const uint8_t* pKey, int32_t nLen, const uint8_t* pData) noexcept {
    if (r == nullptr || inherited(*r)) return proto::kNotOpen;
    Turn turn(r->turns);
    if (!link_open(*r)) return proto::kNotOpen;
    if (!request::block_number_ok(nAddr) ||
        !request::card_arguments_ok(nBlocks, nOffset, nKeyMode, nLen))
        return proto::kBadArguments;
    // No data to send needs no data pointer.
    if (pKey == nullptr || (nLen != 0 && pData == nullptr)) return proto::kBadArguments;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    return exchange(
        *r, variant::kStatus6, frame,
        request::write_card(nAddr, nBlocks, nOffset, nKeyMode, pKey, nLen, pData, frame), reply);
}

uint8_t PKM_CALL pkm_changepwd(pkm_reader* r, int32_t nAddr, int32_t nMode, const uint8_t* pOld,
                           const uint8_t* pNew) noexcept {
    if (r == nullptr || inherited(*r)) return proto::kNotOpen;
    Turn turn(r->turns);
    if (!link_open(*r)) return proto::kNotOpen;
    uint8_t frame[proto::kBufferSize];
    Reply reply;
    if (pOld == nullptr || pNew == nullptr) return proto::kBadArguments;
    if (!request::block_number_ok(nAddr)) return proto::kBadArguments;
    return exchange(*r, variant::kStatus6, frame, request::change_key(nAddr, nMode, pOld, pNew, frame),
                    reply);
}


// The 14 functions: the default handle's.

uint8_t PKM_CALL Pelk_232_opencom(int32_t nPort) noexcept { return pkm_opencom(&g_Default, nPort); }

uint8_t PKM_CALL Pelk_232_closecom(void) noexcept { return close_reader(g_Default); }

uint8_t PKM_CALL Pelk_232_resetdv(void) noexcept { return pkm_resetdv(&g_Default); }

uint8_t PKM_CALL Pelk_232_getdvver(uint8_t* pVer) noexcept { return pkm_getdvver(&g_Default, pVer); }

uint8_t PKM_CALL Pelk_232_getdvstate(uint8_t* pState) noexcept {
    return pkm_getdvstate(&g_Default, pState);
}

uint8_t PKM_CALL Pelk_232_lightbeepdv(int32_t bFlag, int32_t nA, int32_t nB) noexcept {
    return pkm_lightbeepdv(&g_Default, bFlag, nA, nB);
}

uint8_t PKM_CALL Pelk_232_sleepdv(int32_t bFlag) noexcept { return pkm_sleepdv(&g_Default, bFlag); }

uint8_t PKM_CALL Pelk_232_logondv(const uint8_t* pPwd) noexcept {
    return pkm_logondv(&g_Default, pPwd);
}

uint8_t PKM_CALL Pelk_232_initdvpwd(const uint8_t* pPwd) noexcept {
    return pkm_initdvpwd(&g_Default, pPwd);
}

uint8_t PKM_CALL Pelk_232_changedvpwd(const uint8_t* pOld, const uint8_t* pNew) noexcept {
    return pkm_changedvpwd(&g_Default, pOld, pNew);
}

uint8_t PKM_CALL Pelk_232_getcardtype(int32_t nMode, uint8_t* pType, uint8_t* pInfo) noexcept {
    return pkm_getcardtype(&g_Default, nMode, pType, pInfo);
}

uint8_t PKM_CALL Pelk_232_readcard(int32_t nAddr, int32_t nBlocks, int32_t nOffset, int32_t nKeyMode,
                                   const uint8_t* pKey, int32_t* pLen, uint8_t* pData) noexcept {
    return pkm_readcard(&g_Default, nAddr, nBlocks, nOffset, nKeyMode, pKey, pLen, pData);
}

uint8_t PKM_CALL Pelk_232_writecard(int32_t nAddr, int32_t nBlocks, int32_t nOffset, int32_t nKeyMode,
                                    const uint8_t* pKey, int32_t nLen, const uint8_t* pData) noexcept {
    return pkm_writecard(&g_Default, nAddr, nBlocks, nOffset, nKeyMode, pKey, nLen, pData);
}

uint8_t PKM_CALL Pelk_232_changepwd(int32_t nAddr, int32_t nMode, const uint8_t* pOld,
                                    const uint8_t* pNew) noexcept {
    return pkm_changepwd(&g_Default, nAddr, nMode, pOld, pNew);
}

}  // extern "C"
