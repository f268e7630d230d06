// Events on POSIX.
//
// On Linux an event is a time from which it counts as set (an atomic) and a
// timerfd that wakes a waiter: set_at arms the timer for the due time, so a
// thread waiting on the event sleeps straight through to it instead of
// being woken to learn the new time. Setting, resetting or arming with no
// thread waiting makes no system call. Elsewhere, and where no timerfd can
// be had, a flag under a mutex with a condition variable (a set_at there
// wakes the waiter once to tell it the time).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#ifdef __linux__
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#endif

#include "platform/platform.h"

namespace pkm::platform {
namespace {

class CondEvent final : public Event {
public:
    void set() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = true;
            due_ = Clock::time_point::max();
        }
        cond_.notify_all();
    }
    void set_at(Clock::time_point due) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = false;
            due_ = due;
        }
        cond_.notify_all();
    }
    void reset() override {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = false;
        due_ = Clock::time_point::max();
    }
    bool wait(int timeout_ms) override {
        if (timeout_ms < 0) return wait_until(Clock::time_point::max());
        return wait_until(Clock::now() + std::chrono::milliseconds(timeout_ms));
    }
    bool wait_until(Clock::time_point deadline) override {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (set_ || due_ <= now) return true;
            if (deadline <= now) return false;
            const Clock::time_point until = due_ < deadline ? due_ : deadline;
            if (until == Clock::time_point::max()) {
                cond_.wait(lock);
            } else {
                cond_.wait_until(lock, until);
            }
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool set_ = false;
    Clock::time_point due_ = Clock::time_point::max();
};

#ifdef __linux__
class TimerEvent final : public Event {
public:
    explicit TimerEvent(int fd) : fd_(fd) {}
    ~TimerEvent() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void forget_inherited() override {
        ::close(fd_);
        fd_ = -1;
    }

    void set() override {
        due_.store(kNow);
        if (waiters_.load() != 0) arm(kNow);
    }
    void set_at(Clock::time_point due) override {
        const int64_t at = ns_of(due);
        due_.store(at);
        if (waiters_.load() != 0) arm(at);
    }
    // A timer still armed may wake a waiter for nothing; it goes back to
    // sleep.
    void reset() override { due_.store(kNever); }

    bool wait(int timeout_ms) override {
        return wait_ns(timeout_ms < 0 ? kNever : now_ns() + int64_t{timeout_ms} * 1000000);
    }
    bool wait_until(Clock::time_point deadline) override { return wait_ns(ns_of(deadline)); }

private:
    static constexpr int64_t kNow = INT64_MIN;
    static constexpr int64_t kNever = INT64_MAX;

    // steady_clock is CLOCK_MONOTONIC, which the timer runs on.
    static int64_t ns_of(Clock::time_point t) {
        if (t == Clock::time_point::max()) return kNever;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }
    static int64_t now_ns() { return ns_of(Clock::now()); }

    bool wait_ns(int64_t limit) {
        int64_t now = now_ns();
        if (due_.load(std::memory_order_acquire) <= now) return true;
        // Counted before the due time is read, and set/set_at store it before
        // they look at the count: either the waiter sees the new time, or the
        // setter sees the waiter and arms the timer.
        waiters_.fetch_add(1);
        bool result;
        for (bool first = true;; first = false) {
            const int64_t due = due_.load();
            if (!first) now = now_ns();
            if (due <= now) {
                result = true;
                break;
            }
            if (limit <= now) {
                result = false;
                break;
            }
            const int64_t until = due < limit ? due : limit;
            pollfd p{fd_, POLLIN, 0};
            timespec ts;
            timespec* tsp = nullptr;
            if (until != kNever) {
                const int64_t left = until - now;
                ts.tv_sec = static_cast<time_t>(left / 1000000000);
                ts.tv_nsec = static_cast<long>(left % 1000000000);
                tsp = &ts;
            }
            if (ppoll(&p, 1, tsp, nullptr) > 0) {
                uint64_t expirations;
                ssize_t ignored = ::read(fd_, &expirations, sizeof expirations);
                (void)ignored;
            }
        }
        waiters_.fetch_sub(1);
        return result;
    }

    void arm(int64_t at) {
        itimerspec expiry{};
        int flags = 0;
        if (at == kNow || at <= 0) {
            expiry.it_value.tv_nsec = 1;  // relative: at once
        } else {
            expiry.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
            expiry.it_value.tv_nsec = static_cast<long>(at % 1000000000);
            flags = TFD_TIMER_ABSTIME;  // a time already past expires at once
        }
        timerfd_settime(fd_, flags, &expiry, nullptr);
    }

    int fd_;
    std::atomic<int64_t> due_{kNever};
    std::atomic<int> waiters_{0};
};
#endif

}  // namespace

std::unique_ptr<Event> Event::create() {
#ifdef __linux__
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd >= 0) {
        std::unique_ptr<Event> e(new (std::nothrow) TimerEvent(fd));
        if (!e) ::close(fd);
        return e;
    }
#endif
    return std::unique_ptr<Event>(new (std::nothrow) CondEvent);
}

}  // namespace pkm::platform
