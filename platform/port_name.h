// Port naming and exclusive access: which device a port number stands for,
// and how a port is held so that no second user gets it. Part of the OS
// layer's contract (platform.h), in a header of its own because the tools
// use them too: to explain the mapping, and to hold a device while they
// probe it.
#ifndef PKM_PLATFORM_PORT_NAME_H
#define PKM_PLATFORM_PORT_NAME_H

#include <cstddef>
#include <cstdint>

namespace pkm::platform {

// Room for any path resolve_port() produces, terminator included.
constexpr std::size_t kPortPathSize = 4096;

// Maps the port name "com<n>" to a device path.
//   POSIX: $PKMIFARE232_PORT_DIR/com<n> when that variable is set;
//          else /dev/com<n> when it exists; else /dev/ttyS<n-1>.
//   Windows: \\.\COM<n> (the device namespace, so COM10 and above open
//          too); n must be 1 or more.
// False (nothing stored) for a number that maps to nothing or when out is
// too small. `rule`, when given, says which of the rules chose the path.
enum class PortRule { kPortDir, kDevCom, kTtyS, kWindowsCom };
bool resolve_port(int n, char* out, std::size_t out_size, PortRule* rule = nullptr);

enum class OpenError {
    kNone,
    kNoDevice,    // no such file or device
    kPermission,  // not allowed to open it
    kBusy,        // held by another program or link object
    kNotSerial,   // opened, but it has no line settings
    kOther,
};

// Exclusive access, the same on every backend:
// - a second opener of a held port, in this process or another, is refused
//   (kBusy), also when it runs as root;
// - a holder that ends, however it ends (killed too), frees the port at
//   once: nothing it leaves behind keeps a later opener out;
// - a port another program holds is reported as kBusy, not taken over.
// POSIX: an advisory lock (flock) on the open file, which every holder of
// ours takes and the system drops with the holder's last descriptor; a
// program that takes no lock is not kept out. A terminal another program
// has marked exclusive (TIOCEXCL) is refused even where the system would let
// us in (root). Nothing of ours marks the terminal itself: that mark would
// outlive a killed holder on any terminal that stays open elsewhere.
// Windows: the port is opened without sharing, which the system ends with
// the holder.
//
// Opens `path` (it must exist) for reading and writing, non-blocking,
// exclusively, and checks it is a serial device: a descriptor (POSIX) or a
// handle opened for overlapped I/O (Windows), or -1 with the cause in
// *error.
intptr_t open_exclusive(const char* path, OpenError* error);
// Releases and closes what open_exclusive returned.
void close_exclusive(intptr_t port);

}  // namespace pkm::platform

#endif
