// Threads on Win32, and how they end while the library is unloaded.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/platform.h"
#include "platform/win32/handles.h"

namespace pkm::platform {
namespace {

using win32::new_event;

// How the library is being unloaded, set by the loader entry (note_unload)
// before static
// destruction closes a link that is still open.
enum DetachMode { kRunning = 0, kFreeLibrary = 1, kProcessExit = 2 };
std::atomic<int> g_detach{kRunning};

// Thread routine wrapper: `done` is set as the last thing the thread does in
// our code, so that an unload can tell the routine has returned.
struct ThreadStart {
    void (*fn)(void*);
    void* arg;
    HANDLE done;
};

DWORD WINAPI thread_main(LPVOID p) {
    ThreadStart* s = static_cast<ThreadStart*>(p);
    s->fn(s->arg);
    SetEvent(s->done);
    return 0;
}

class Win32Thread final : public Thread {
public:
    Win32Thread() = default;
    ~Win32Thread() override {
        join();
        if (start_.done != nullptr) CloseHandle(start_.done);
    }

    bool start(void (*fn)(void*), void* arg) {
        start_.fn = fn;
        start_.arg = arg;
        start_.done = new_event();
        if (start_.done == nullptr) return false;
        h_ = CreateThread(nullptr, 0, thread_main, &start_, CREATE_SUSPENDED, nullptr);
        if (h_ == nullptr) return false;
        ResumeThread(h_);
        return true;
    }

    void join() override {
        if (h_ == nullptr) return;
        switch (g_detach.load()) {
            case kRunning:
                WaitForSingleObject(h_, INFINITE);
                break;
            case kFreeLibrary: {
                // Under the loader lock: a thread cannot end while we hold it
                // (its exit notifies every DLL), so waiting for the thread
                // would never return. Wait until the routine has returned
                // instead, then end the thread where it stands: it holds
                // nothing of ours any more, and must not run on in code that
                // is about to be unmapped.
                HANDLE both[2] = {start_.done, h_};
                if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
                    TerminateThread(h_, 0);
                    WaitForSingleObject(h_, INFINITE);
                }
                break;
            }
            default:
                // Process exit: the system has already ended every other thread.
                break;
        }
        CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
    ThreadStart start_{nullptr, nullptr, nullptr};
};

}  // namespace

std::unique_ptr<Thread> Thread::start(void (*fn)(void*), void* arg) {
    std::unique_ptr<Win32Thread> t(new (std::nothrow) Win32Thread);
    if (!t || !t->start(fn, arg)) return nullptr;
    return t;
}

unsigned test_receiver_stall_ms() {
    char v[16];
    const DWORD n = GetEnvironmentVariableA("PKMIFARE232_TEST_RECEIVER_STALL_MS", v, sizeof v);
    return n > 0 && n < sizeof v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 0u;
}

void lower_current_thread_priority() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

uint64_t current_process() { return GetCurrentProcessId(); }

void sleep_ms(unsigned ms) { Sleep(ms); }

bool win32::process_exiting() { return g_detach.load() == kProcessExit; }

void note_unload(UnloadMode mode) {
    g_detach.store(mode == UnloadMode::kFreeLibrary ? kFreeLibrary : kProcessExit);
}

}  // namespace pkm::platform
