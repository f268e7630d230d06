// Events on Win32. An event is a time from which it counts as set (an
// atomic), a manual-reset kernel event that set() signals, and a waitable
// timer that set_at arms for its due time (high-resolution where Windows
// has one: an ordinary wait's time-out runs on the 15.6 ms system tick).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <new>

#include "platform/platform.h"
#include "platform/win32/handles.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace pkm::platform {
namespace {

using win32::new_event;

class Win32Event final : public Event {
public:
    Win32Event(HANDLE h, HANDLE timer) : h_(h), timer_(timer) {}
    ~Win32Event() override {
        CloseHandle(timer_);
        CloseHandle(h_);
    }
    void set() override {
        due_.store(kNow);
        SetEvent(h_);
    }
    void set_at(Clock::time_point due) override {
        const int64_t at = ns_of(due);
        due_.store(at);
        LARGE_INTEGER when;
        const int64_t left = at - ns_of(Clock::now());
        when.QuadPart = left > 100 ? -(left / 100) : -1;  // relative, in 100 ns units
        SetWaitableTimer(timer_, &when, 0, nullptr, nullptr, FALSE);
    }
    // A timer still armed may wake a waiter for nothing; it goes back to
    // sleep.
    void reset() override {
        due_.store(kNever);
        ResetEvent(h_);
    }
    bool wait(int timeout_ms) override {
        if (timeout_ms < 0) return wait_until(Clock::time_point::max());
        return wait_until(Clock::now() + std::chrono::milliseconds(timeout_ms));
    }
    bool wait_until(Clock::time_point deadline) override {
        const int64_t limit = ns_of(deadline);
        for (;;) {
            const int64_t now = ns_of(Clock::now());
            if (due_.load() <= now) return true;
            if (limit <= now) return false;
            DWORD ms = INFINITE;
            if (limit != kNever) {
                const int64_t left = (limit - now + 999999) / 1000000;
                ms = left >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
            }
            HANDLE handles[2] = {h_, timer_};
            WaitForMultipleObjects(2, handles, FALSE, ms);
        }
    }

private:
    static constexpr int64_t kNow = INT64_MIN;
    static constexpr int64_t kNever = INT64_MAX;
    static int64_t ns_of(Clock::time_point t) {
        if (t == Clock::time_point::max()) return kNever;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }

    HANDLE h_;
    HANDLE timer_;  // auto-reset: the wait it ends takes it
    std::atomic<int64_t> due_{kNever};
};

}  // namespace

std::unique_ptr<Event> Event::create() {
    HANDLE h = new_event();
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
    if (timer == nullptr) timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    Event* e = nullptr;
    if (h != nullptr && timer != nullptr) e = new (std::nothrow) Win32Event(h, timer);
    if (e == nullptr) {
        if (h) CloseHandle(h);
        if (timer) CloseHandle(timer);
    }
    return std::unique_ptr<Event>(e);
}

}  // namespace pkm::platform
