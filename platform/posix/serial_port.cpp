// Serial ports on POSIX: termios and poll. Linux-only extras (low-latency
// flag of USB-serial adapters, a timerfd for the receiver's time limits) are
// compiled where they exist.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#include <sys/timerfd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <new>

#include "platform/platform.h"

namespace pkm::platform {

namespace {

speed_t speed_of(unsigned baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return B0;
    }
}

tcflag_t data_bits_of(unsigned bits) {
    return bits == 5 ? CS5 : bits == 6 ? CS6 : bits == 7 ? CS7 : CS8;
}

timespec to_timespec(int64_t us) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    return ts;
}

class PosixSerialPort final : public SerialPort {
public:
    PosixSerialPort(int fd, int wake_read, int wake_write)
        : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {
#ifdef __linux__
        // The receiver's 20 ms of silence end on this timer rather than on a
        // poll time-out: the kernel lets a poll time-out of a lowered-priority
        // thread run late by 0.5 % (100 us at 20 ms), a timer expires on time.
        // Without one, poll's time-out does the job.
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
#endif
    }

    ~PosixSerialPort() override {
        close_exclusive(fd_);
        if (wake_read_ >= 0) ::close(wake_read_);
        if (wake_write_ >= 0) ::close(wake_write_);
        if (timer_ >= 0) ::close(timer_);
    }

    bool apply_line_settings(const LineSettings& line) override {
        const speed_t speed = speed_of(line.baud);
        if (speed == B0 || line.data_bits < 5 || line.data_bits > 8 || line.stop_bits < 1 ||
            line.stop_bits > 2)
            return false;
        termios tio;
        if (tcgetattr(fd_, &tio) != 0) return false;
        tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                              ICRNL | IXON | IXOFF | IXANY | INPCK);
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        tio.c_cflag |= data_bits_of(line.data_bits) | CREAD | CLOCAL;
        if (line.parity != Parity::kNone) tio.c_cflag |= PARENB;
        if (line.parity == Parity::kOdd) tio.c_cflag |= PARODD;
        if (line.stop_bits == 2) tio.c_cflag |= CSTOPB;
        tio.c_cc[VSTART] = 0x11;
        tio.c_cc[VSTOP] = 0x13;
        // Reads are non-blocking and paced by poll(); chunk boundaries are
        // timed by the receiver, not by VTIME (whose unit is 100 ms).
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;
        if (tcsetattr(fd_, TCSANOW, &tio) != 0) return false;
        // tcsetattr succeeds when any of the changes took: check that the
        // ones the reader depends on did.
        termios now;
        if (tcgetattr(fd_, &now) != 0) return false;
        const tcflag_t frame = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
        return cfgetispeed(&now) == speed && cfgetospeed(&now) == speed &&
               (now.c_cflag & frame) == (tio.c_cflag & frame);
    }

    void raise_rts_and_low_latency() override {
        int rts = TIOCM_RTS;
        ioctl(fd_, TIOCMBIS, &rts);  // pseudo-terminals have no modem lines: ENOTTY
#if defined(__linux__) && defined(TIOCGSERIAL)
        // USB-serial adapters otherwise hold received bytes for up to 16 ms.
        serial_struct serial;
        if (ioctl(fd_, TIOCGSERIAL, &serial) == 0) {
            serial.flags |= ASYNC_LOW_LATENCY;
            ioctl(fd_, TIOCSSERIAL, &serial);
        }
#endif
    }

    void flush_input() override { tcflush(fd_, TCIFLUSH); }

    WaitResult wait_readable(int64_t timeout_us) override {
        if (woken_.load()) return WaitResult::kWoken;
        pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}, {timer_, POLLIN, 0}};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
        // Only the short waits that end chunks need the timer's precision;
        // a long one (a fall-back behind a waiting caller) saves arming it.
        const bool timed = timeout_us > 0 && timeout_us <= kTimerMaxUs && arm_timer(timeout_us);
        const nfds_t count = timed ? 3 : 2;
        for (;;) {
            timespec ts;
            const timespec* tsp = nullptr;
            if (timeout_us >= 0 && !timed) {
                // Recomputed each turn: a signal must not stretch the wait.
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                    deadline - std::chrono::steady_clock::now());
                ts = to_timespec(left.count() > 0 ? left.count() : 0);
                tsp = &ts;
            }
            const int r = ppoll(fds, count, tsp, nullptr);
            if (r < 0) {
                if (errno == EINTR) continue;
                return WaitResult::kLineFailure;
            }
            if (r == 0) return WaitResult::kTimeout;
            if (fds[1].revents != 0) {
                // A nudge is taken by the wait it ends; a wake stays.
                if (!woken_.load()) {
                    char drain[16];
                    while (::read(wake_read_, drain, sizeof drain) > 0) {
                    }
                }
                return WaitResult::kWoken;
            }
            if (timed && fds[2].revents != 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                uint64_t expirations;
                ssize_t ignored = ::read(timer_, &expirations, sizeof expirations);
                (void)ignored;
                return WaitResult::kTimeout;
            }
            // Data still queued is read first; the failure shows on that read.
            if (fds[0].revents & POLLIN) return WaitResult::kReadable;
            return WaitResult::kLineFailure;  // POLLHUP, POLLERR, POLLNVAL
        }
    }

    bool input_waiting() override {
        int queued = 0;
        return ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0;
    }

    long read_some(uint8_t* buf, std::size_t max) override {
        for (;;) {
            const ssize_t n = ::read(fd_, buf, max);
            if (n > 0) return static_cast<long>(n);
            if (n == 0) return -1;  // end of file: the device is gone
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return -1;  // EIO after a hang-up, and the like
        }
    }

    std::size_t write(const uint8_t* data, std::size_t len, int timeout_ms) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::size_t done = 0;
        while (done < len) {
            const ssize_t n = ::write(fd_, data + done, len - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                // Give up. Part of this write may already wait in the output
                // queue; it must not go out later as a fragment of a frame.
                // (When nothing of it was queued, earlier bytes stay.)
                if (done != 0) tcflush(fd_, TCOFLUSH);
                return 0;
            }
            pollfd p{fd_, POLLOUT, 0};
            const timespec ts =
                to_timespec(std::chrono::duration_cast<std::chrono::microseconds>(left).count());
            if (ppoll(&p, 1, &ts, nullptr) < 0 && errno != EINTR) return 0;
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return 0;
        }
        return done;
    }

    void nudge() override {
        const char byte = 2;
        ssize_t ignored = ::write(wake_write_, &byte, 1);
        (void)ignored;
    }

    void wake() override {
        woken_.store(true);
        const char byte = 1;
        ssize_t ignored = ::write(wake_write_, &byte, 1);
        (void)ignored;
    }

    void forget_inherited() override {
        // A plain close: the lock stays with the open file, which the
        // parent's descriptor keeps. (The wake pipe too is shared; a byte
        // written to it would wake the parent's receiver for good.)
        for (int* fd : {&fd_, &wake_read_, &wake_write_, &timer_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

private:
    // Sets the timer to expire timeout_us from now (re-arming clears an
    // expiry not yet read); false when there is no timer.
    bool arm_timer(int64_t timeout_us) {
#ifdef __linux__
        if (timer_ < 0) return false;
        itimerspec expiry{};
        expiry.it_value = to_timespec(timeout_us);
        return timerfd_settime(timer_, 0, &expiry, nullptr) == 0;
#else
        (void)timeout_us;
        return false;
#endif
    }

    static constexpr int64_t kTimerMaxUs = 100000;

    int fd_;
    int wake_read_;
    int wake_write_;
    std::atomic<bool> woken_{false};
    int timer_ = -1;
};

}  // namespace

std::unique_ptr<SerialPort> SerialPort::open(const char* path, OpenError* error) {
    const intptr_t handle = open_exclusive(path, error);
    if (handle < 0) return nullptr;
    const int fd = static_cast<int>(handle);
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close_exclusive(fd);
        *error = OpenError::kOther;
        return nullptr;
    }
    std::unique_ptr<SerialPort> port(new (std::nothrow) PosixSerialPort(fd, wake[0], wake[1]));
    if (!port) {
        close_exclusive(fd);
        ::close(wake[0]);
        ::close(wake[1]);
        *error = OpenError::kOther;
        return nullptr;
    }
    return port;
}

}  // namespace pkm::platform
