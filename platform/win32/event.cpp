// Events on Win32: manual-reset kernel events.
#include <windows.h>

#include <new>

#include "platform/platform.h"
#include "platform/win32/handles.h"

namespace pkm::platform {
namespace {

using win32::new_event;

// Implements Event on a manual-reset kernel event whose handle the object owns: once set, it lets
// every wait through until reset() is called.
class Win32Event final : public Event {
public:
    explicit Win32Event(HANDLE h) : h_(h) {}
    ~Win32Event() override { CloseHandle(h_); }
    void set() override { SetEvent(h_); }
    void reset() override { ResetEvent(h_); }
    bool wait(int timeout_ms) override {
        // A negative time-out waits without limit, 0 only polls; time-out and failure both give
        // false.
        return WaitForSingleObject(
                   h_, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
    }

private:
    HANDLE h_;
};

}  // namespace

std::unique_ptr<Event> Event::create() {
    HANDLE h = new_event();
    if (h == nullptr) return nullptr;
    std::unique_ptr<Event> e(new (std::nothrow) Win32Event(h));
    // No object took ownership of the handle, so it is closed here.
    if (!e) CloseHandle(h);
    return e;
}

}  // namespace pkm::platform
