// Threads on POSIX: std::thread, with the per-thread nice value of Linux.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace pkm::platform {
namespace {

// Runs a routine on a std::thread whose owner object waits for it to return when destroyed, and
// lets the calling thread sleep or lower its own priority slightly.
class PosixThread final : public Thread {
public:
    explicit PosixThread(std::thread thread) : thread_(std::move(thread)) {}
    ~PosixThread() override {
        // Destroying a std::thread that is still joinable ends the process; after an explicit
        // join() nothing is left to wait for.
        if (thread_.joinable()) thread_.join();
    }
    void join() override {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

}  // namespace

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
    // -1 is also a valid nice value, so only errno, cleared first, tells a failure.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    // A higher nice value means lower priority: 0 becomes 1, and 19 stays.
    if (errno == 0 && current < 19) setpriority(PRIO_PROCESS, tid, current + 1);
#endif
}

uint64_t current_process() { return static_cast<uint64_t>(getpid()); }

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void note_unload(UnloadMode) {}

}  // namespace pkm::platform
