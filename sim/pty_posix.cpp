#include "sim/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace pkm::sim {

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
    // Non-blocking, so that a serving loop never sticks in a write while the
    // other side does not read.
    const int fl = ::fcntl(fd, F_GETFL);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 || wake < 0) {
        if (wake >= 0) ::close(wake);
        ::close(fd);
        ::close(hold);
        return nullptr;
    }
    return std::unique_ptr<PseudoTerminal>(new PseudoTerminal(fd, hold, wake, name));
}

PseudoTerminal::~PseudoTerminal() {
    close();
    ::close(static_cast<int>(wake_));
}

void PseudoTerminal::close() {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    if (hold_ >= 0) ::close(static_cast<int>(hold_));
    fd_ = hold_ = -1;
}

bool PseudoTerminal::write_all(const uint8_t* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(static_cast<int>(fd_), data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                wait_writable(50);
                continue;
            }
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

long PseudoTerminal::read_some(uint8_t* buf, std::size_t max, int timeout_ms) {
    pollfd p{static_cast<int>(fd_), POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        break;
    }
    const ssize_t n = ::read(static_cast<int>(fd_), buf, max);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    return n;
}

long PseudoTerminal::read_now(uint8_t* buf, std::size_t max) {
    if (fd_ < 0) return -1;
    pollfd p{static_cast<int>(fd_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return 0;
    const ssize_t n = ::read(static_cast<int>(fd_), buf, max);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    return n == 0 ? -1 : n;  // (a pty master never reads 0 but at a hang-up)
}

long PseudoTerminal::write_now(const uint8_t* data, std::size_t len) {
    if (fd_ < 0) return -1;
    pollfd p{static_cast<int>(fd_), POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) return 0;
    const ssize_t n = ::write(static_cast<int>(fd_), data, len);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    return n;
}

PseudoTerminal::Wait PseudoTerminal::wait(bool want_read, int timeout_ms) {
    pollfd fds[2] = {{static_cast<int>(wake_), POLLIN, 0},
                     {want_read ? static_cast<int>(fd_) : -1, POLLIN, 0}};
    const int r = ::poll(fds, 2, timeout_ms);
    if (r < 0) return Wait::kTimeout;  // EINTR: the caller looks again
    if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(static_cast<int>(wake_), &v, sizeof v);
        return Wait::kWoken;
    }
    if (r == 0) return Wait::kTimeout;
    return Wait::kReady;
}

bool PseudoTerminal::wait_writable(int timeout_ms) {
    if (fd_ < 0) return true;
    pollfd p{static_cast<int>(fd_), POLLOUT, 0};
    return ::poll(&p, 1, timeout_ms) != 0;
}

void PseudoTerminal::wake() {
    const uint64_t one = 1;
    (void)!::write(static_cast<int>(wake_), &one, sizeof one);
}

}  // namespace pkm::sim
