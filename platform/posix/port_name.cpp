// Port numbers to device paths on POSIX.
#include "platform/port_name.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace pkm::platform {

// Tools size realpath() buffers with it.
static_assert(kPortPathSize >= PATH_MAX, "kPortPathSize must hold any path");

bool resolve_port(int n, char* out, std::size_t out_size, PortRule* rule) {
    if (n < 0) return false;
    int written;
    PortRule chosen;
    // An empty variable counts as unset. Otherwise the directory decides alone, with no check that
    // the path exists.
    if (const char* dir = std::getenv("PKMIFARE232_PORT_DIR"); dir != nullptr && *dir != '\0') {
        written = std::snprintf(out, out_size, "%s/com%d", dir, n);
        chosen = PortRule::kPortDir;
    } else {
        written = std::snprintf(out, out_size, "/dev/com%d", n);
        chosen = PortRule::kDevCom;
        struct stat st;
        // A cut-off name is not looked up. ttyS numbers start at 0, so a missing /dev/com1 becomes
        // /dev/ttyS0, and com0 has no counterpart.
        if (written > 0 && static_cast<std::size_t>(written) < out_size && stat(out, &st) != 0) {
            if (n < 1) return false;
            written = std::snprintf(out, out_size, "/dev/ttyS%d", n - 1);
            chosen = PortRule::kTtyS;
        }
    }
    // snprintf returns the full length without the terminator, so a result equal to out_size was
    // cut: "/dev/com1" has 9 characters and needs 10.
    if (written <= 0 || static_cast<std::size_t>(written) >= out_size) return false;
    if (rule != nullptr) *rule = chosen;
    return true;
}

}  // namespace pkm::platform
