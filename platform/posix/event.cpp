// Events on POSIX: a flag under a mutex with a condition variable.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace pkm::platform {
namespace {

// The flag stays up until reset() lowers it, so a single set() can release several waiters and
// also later wait() calls. It is read and changed only under the mutex, so a set() that comes just
// before a wait() is not missed.
class PosixEvent final : public Event {
public:
    void set() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = true;
        }
        cond_.notify_all();
    }
    // A waiter already notified but not yet holding the mutex finds the flag down again and keeps
    // waiting.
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
        // The flag is checked before blocking, so a time-out of 0 just reports its present state.
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool set_ = false;
};

}  // namespace

std::unique_ptr<Event> Event::create() {
    return std::unique_ptr<Event>(new (std::nothrow) PosixEvent);
}

}  // namespace pkm::platform
