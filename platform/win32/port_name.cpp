// Port numbers to device names on Win32.
#include "platform/port_name.h"

#include <cstdio>

namespace pkm::platform {

bool resolve_port(int n, char* out, std::size_t out_size, PortRule* rule) {
    // The device namespace opens every port; a bare "COM10" would not.
    if (n < 1) return false;
    const int written = std::snprintf(out, out_size, "\\\\.\\COM%d", n);
    if (written <= 0 || static_cast<std::size_t>(written) >= out_size) return false;
    if (rule != nullptr) *rule = PortRule::kWindowsCom;
    return true;
}

}  // namespace pkm::platform
