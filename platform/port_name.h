// Port naming: which device a port number stands for. Part of the OS
// layer's contract (platform.h), in a header of its own because the tools
// explain the mapping too.
#ifndef PKM_PLATFORM_PORT_NAME_H
#define PKM_PLATFORM_PORT_NAME_H

#include <cstddef>

namespace pkm::platform {

// Room for any path resolve_port() produces, terminator included.
constexpr std::size_t kPortPathSize = 4096;

// Maps the port name "com<n>" to a device path.
//   POSIX: $PKMIFARE232_PORT_DIR/com<n> when that variable is set;
//          else /dev/com<n> when it exists; else /dev/ttyS<n-1>.
//   Windows: \\.\COM<n> (the device namespace, so COM10 and above open
//          too); n must be 1 or more.
// False (nothing stored) for a number that maps to nothing or when out is
// too small.
bool resolve_port(int n, char* out, std::size_t out_size);

}  // namespace pkm::platform

#endif
