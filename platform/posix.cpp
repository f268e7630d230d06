// POSIX backend: termios, poll, std::thread. Linux-only extras (low-latency
// flag of USB-serial adapters, a timerfd for the receiver's time limits) are
// compiled where they exist.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#include <sys/timerfd.h>
#endif

#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform.h"

namespace pkm::platform {

// Tools size realpath() buffers with it.
static_assert(kPortPathSize >= PATH_MAX, "kPortPathSize must hold any path");

namespace {

class PosixEvent final : public Event {
public:
    void set() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = true;
        }
        cond_.notify_all();
    }
    void reset() override {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = false;
    }
    bool wait(int timeout_ms) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (timeout_ms < 0) {
            cond_.wait(lock, [this] { return set_; });
            return true;
        }
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool set_ = false;
};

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
        // The exclusive flag belongs to the tty, not to our descriptor: a
        // pseudo-terminal keeps it after we close, locking out the next user.
        ioctl(fd_, TIOCNXCL);
        flock(fd_, LOCK_UN);
        ::close(fd_);
        ::close(wake_read_);
        ::close(wake_write_);
        if (timer_ >= 0) ::close(timer_);
    }

    bool apply_line_settings() override {
        termios tio;
        if (tcgetattr(fd_, &tio) != 0) return false;
        tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                              ICRNL | IXON | IXOFF | IXANY | INPCK);
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        tio.c_cflag |= CS8 | CREAD | CLOCAL;
        tio.c_cc[VSTART] = 0x11;
        tio.c_cc[VSTOP] = 0x13;
        // Reads are non-blocking and paced by poll(); chunk boundaries are
        // timed by the receiver, not by VTIME (whose unit is 100 ms).
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        if (cfsetispeed(&tio, B19200) != 0 || cfsetospeed(&tio, B19200) != 0) return false;
        if (tcsetattr(fd_, TCSANOW, &tio) != 0) return false;
        // tcsetattr succeeds when any of the changes took: check that the
        // ones the reader depends on did.
        termios now;
        if (tcgetattr(fd_, &now) != 0) return false;
        const tcflag_t frame = CSIZE | PARENB | CSTOPB | CRTSCTS;
        return cfgetispeed(&now) == B19200 && cfgetospeed(&now) == B19200 &&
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
        pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}, {timer_, POLLIN, 0}};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
        const bool timed = timeout_us > 0 && arm_timer(timeout_us);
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
            if (fds[1].revents != 0) return WaitResult::kWoken;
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

    void wake() override {
        const char byte = 1;
        ssize_t ignored = ::write(wake_write_, &byte, 1);
        (void)ignored;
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

    int fd_;
    int wake_read_;
    int wake_write_;
    int timer_ = -1;
};

class PosixThread final : public Thread {
public:
    explicit PosixThread(std::thread thread) : thread_(std::move(thread)) {}
    ~PosixThread() override {
        if (thread_.joinable()) thread_.join();
    }
    void join() override {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Event> Event::create() {
    return std::unique_ptr<Event>(new (std::nothrow) PosixEvent);
}

std::unique_ptr<SerialPort> SerialPort::open(const char* path, OpenError* error) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = classify(errno);
        return nullptr;
    }
    // flock first: root ignores TIOCEXCL, and when another holder exists we
    // must not touch the exclusive flag that holder has set.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = OpenError::kBusy;
        ::close(fd);
        return nullptr;
    }
#ifdef TIOCGEXCL
    // Root is not stopped by another program's TIOCEXCL; honour it anyway,
    // and never clear a flag that is not ours.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        *error = OpenError::kBusy;
        ::close(fd);
        return nullptr;
    }
#endif
    termios probe;
    if (tcgetattr(fd, &probe) != 0) {
        *error = OpenError::kNotSerial;
        ::close(fd);
        return nullptr;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = OpenError::kOther;
        ::close(fd);
        return nullptr;
    }
    ioctl(fd, TIOCEXCL);
    std::unique_ptr<SerialPort> port(new (std::nothrow) PosixSerialPort(fd, wake[0], wake[1]));
    if (!port) {
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        ::close(wake[0]);
        ::close(wake[1]);
        *error = OpenError::kOther;
        return nullptr;
    }
    *error = OpenError::kNone;
    return port;
}

std::unique_ptr<Thread> Thread::start(void (*fn)(void*), void* arg) {
    try {
        return std::unique_ptr<Thread>(new PosixThread(std::thread(fn, arg)));
    } catch (...) {
        return nullptr;
    }
}

unsigned test_receiver_stall_ms() {
    const char* v = std::getenv("PKMIFARE232_TEST_RECEIVER_STALL_MS");
    return v != nullptr ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 0u;
}

void lower_current_thread_priority() {
#ifdef __linux__
    // On Linux nice values are per thread.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && current < 19) setpriority(PRIO_PROCESS, tid, current + 1);
#endif
}

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

LocalTime local_time_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

bool resolve_port(int n, char* out, std::size_t out_size) {
    if (n < 0) return false;
    int written;
    if (const char* dir = std::getenv("PKMIFARE232_PORT_DIR"); dir != nullptr && *dir != '\0') {
        written = std::snprintf(out, out_size, "%s/com%d", dir, n);
    } else {
        written = std::snprintf(out, out_size, "/dev/com%d", n);
        struct stat st;
        if (written > 0 && static_cast<std::size_t>(written) < out_size && stat(out, &st) != 0) {
            if (n < 1) return false;
            written = std::snprintf(out, out_size, "/dev/ttyS%d", n - 1);
        }
    }
    return written > 0 && static_cast<std::size_t>(written) < out_size;
}

}  // namespace pkm::platform
