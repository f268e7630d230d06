// What the library's exported functions need of the link beyond its public
// members.
#ifndef PKM_LINK_LINKACCESS_H
#define PKM_LINK_LINKACCESS_H

#include "CPkMifare232.h"

namespace pkm {

struct LinkAccess {
    static bool is_open(const CPkMifare232& link) {
        return link.m_bOpen.load(std::memory_order_relaxed) != 0;
    }
};

}  // namespace pkm

#endif
