#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace pkm::platform {

std::unique_ptr<PseudoTerminal> PseudoTerminal::create() {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    termios tio{};
    char name[128];
    if (tcgetattr(fd, &tio) != 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 ||
        ptsname_r(fd, name, sizeof name) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Raw at once: until a program opens the slave and sets its own modes,
    // the line would echo what it receives back to the sender.
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Hold the slave open ourselves: without any slave open the master reports
    // a hang-up on every poll, which would turn a reading loop into a spin.
    const int hold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (hold < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<PseudoTerminal>(new PseudoTerminal(fd, hold, name));
}

PseudoTerminal::~PseudoTerminal() { close(); }

void PseudoTerminal::close() {
    if (fd_ >= 0) ::close(fd_);
    if (hold_ >= 0) ::close(hold_);
    fd_ = hold_ = -1;
}

bool PseudoTerminal::write_all(const uint8_t* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd_, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

long PseudoTerminal::read_some(uint8_t* buf, std::size_t max, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        break;
    }
    const ssize_t n = ::read(fd_, buf, max);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    return n;
}

}  // namespace pkm::platform
