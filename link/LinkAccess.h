// What the library's exported functions need of the link beyond its public
// members: the exchange's own receive (with a deadline, and a line failure
// that stays reported), dropping stale input before a request, and ending a
// running exchange from another thread. ReadCom and WriteCom keep their
// documented behaviour for applications that drive the link themselves.
#ifndef PKM_LINK_LINKACCESS_H
#define PKM_LINK_LINKACCESS_H

#include <chrono>

#include "CPkMifare232.h"

namespace pkm {

struct LinkAccess {
    static bool is_open(const CPkMifare232& link) {
        return link.m_bOpen.load(std::memory_order_relaxed) != 0 && !link.Inherited();
    }
    // Opened by another process (this is a forked child of its opener). Such
    // a link is closed here, and nothing may take the locks that guard it:
    // a thread of the parent may have held them at the fork.
    static bool inherited(const CPkMifare232& link) { return link.Inherited(); }
    static uint8_t drop_stale(CPkMifare232& link) { return link.DropStale(); }
    static uint8_t take_chunk(CPkMifare232& link, uint8_t* buf, uint32_t* len,
                              std::chrono::steady_clock::time_point deadline) {
        return link.TakeChunk(buf, len, deadline, true);
    }
    static void interrupt(CPkMifare232& link) { link.Interrupt(); }
    using OpenFailure = CPkMifare232::OpenFailure;
    // OpenPort on a device path (the handle API's pkm_open), with the reason
    // it failed.
    static OpenFailure open_device(CPkMifare232& link, const char* path,
                                   platform::OpenError* why) {
        return link.OpenDevice(path, why);
    }
    // Frame hand-off for the library's own exchanges (see CPkMifare232.h);
    // takes effect at the next OpenPort.
    static void set_frame_handoff(CPkMifare232& link, bool on) {
        link.m_bFrameHandOff.store(on, std::memory_order_relaxed);
    }
};

}  // namespace pkm

#endif
