// Exclusive access to a port on POSIX: an advisory lock on the open file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/port_name.h"

namespace pkm::platform {
namespace {

OpenError classify(int err) {
    switch (err) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            return OpenError::kNoDevice;
        case EACCES:
        case EPERM:
            return OpenError::kPermission;
        case EBUSY:
        case EWOULDBLOCK:
            return OpenError::kBusy;
        default:
            return OpenError::kOther;
    }
}

intptr_t refuse(int fd, OpenError why, OpenError* error) {
    ::close(fd);
    *error = why;
    return -1;
}

}  // namespace

intptr_t open_exclusive(const char* path, OpenError* error) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = classify(errno);
        return -1;
    }
    // The lock belongs to this open file: a second open, here or in another
    // process, cannot take it, and the system drops it with the holder.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return refuse(fd, OpenError::kBusy, error);
#ifdef TIOCGEXCL
    // Root is let past another program's exclusive mark; honour it anyway.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
        return refuse(fd, OpenError::kBusy, error);
#endif
    termios probe;
    if (tcgetattr(fd, &probe) != 0) return refuse(fd, OpenError::kNotSerial, error);
    *error = OpenError::kNone;
    return fd;
}

void close_exclusive(intptr_t port) {
    const int fd = static_cast<int>(port);
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    ::close(fd);
}

}  // namespace pkm::platform
