// Win32 backend: overlapped serial I/O, kernel events, Win32 threads.
//
// Chunk timing. The link times chunk boundaries itself (20 ms of silence or
// 128 bytes, cut to 96) with its chunk splitter, the same code on every
// system; this port only says when bytes arrive. Its reads therefore use the
// "return at once with what is there" time-outs, not the port's 20 ms
// interval time-out.
//
// Measured under Wine 8 (bench/win32_chunk_timing.cpp, run by
// `scripts/test-windows.sh --bench`, 20 rounds per gap): both ways keep the
// boundary. Gaps of 17 ms and less never split a burst, gaps of 23 ms and
// more always do. The last chunk is handed over 22.3 ms (p99 23.8 ms) after
// the last byte when the receiver times it, 21.5 ms (p99 22 ms) with the
// interval time-out; the extra millisecond is the hand-over from receiver
// to caller. Wine runs both on Linux timers, so it cannot tell them apart.
// Real Windows can: its serial driver runs the interval time-out on the
// system tick, 15.6 ms by default, so a 20 ms interval really ends after
// 20..31 ms, and USB-serial drivers each time it their own way. The
// receiver's silence wait uses a high-resolution waitable timer where
// Windows has one (Windows 10 1803 and later; Wine accepts it too), which
// ends within about a millisecond of the 20 ms whatever the driver does;
// older systems fall back to an ordinary waitable timer, tick-quantised like
// the driver's.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "platform.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace pkm::platform {
namespace {

// How the library is being unloaded, set by DllMain (below) before static
// destruction closes a link that is still open.
enum DetachMode { kRunning = 0, kFreeLibrary = 1, kProcessExit = 2 };
std::atomic<int> g_detach{kRunning};

HANDLE new_event() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

class Win32Event final : public Event {
public:
    explicit Win32Event(HANDLE h) : h_(h) {}
    ~Win32Event() override { CloseHandle(h_); }
    void set() override { SetEvent(h_); }
    void reset() override { ResetEvent(h_); }
    bool wait(int timeout_ms) override {
        return WaitForSingleObject(h_, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) ==
               WAIT_OBJECT_0;
    }

private:
    HANDLE h_;
};

// Reads return at once with what the receive queue holds. Where that is
// nothing, Windows completes the read with 0 bytes and the receiver then
// waits for EV_RXCHAR; Wine instead keeps the read pending until a byte
// comes. Either way no timer of the driver decides where a chunk ends.
// Writes end after 50 ms a byte plus 500 ms at the driver; WriteCom's own
// limit is far shorter.
void set_timeouts(HANDLE h) {
    COMMTIMEOUTS t;
    if (!GetCommTimeouts(h, &t)) std::memset(&t, 0, sizeof t);
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
    t.WriteTotalTimeoutMultiplier = 50;
    t.WriteTotalTimeoutConstant = 500;
    SetCommTimeouts(h, &t);
}

class Win32SerialPort final : public SerialPort {
public:
    Win32SerialPort(HANDLE h, HANDLE read_event, HANDLE write_event, HANDLE wake, HANDLE timer)
        : h_(h), read_event_(read_event), write_event_(write_event), wake_(wake), timer_(timer) {
        InitializeCriticalSection(&lock_);
    }

    ~Win32SerialPort() override {
        if (pending_ != Pending::kNone && g_detach.load() != kProcessExit) {
            // The read must be over before its buffer and OVERLAPPED go.
            CancelIoEx(h_, &ov_);
            DWORD n;
            GetOverlappedResult(h_, &ov_, &n, TRUE);
        }
        CloseHandle(h_);
        CloseHandle(read_event_);
        CloseHandle(write_event_);
        CloseHandle(wake_);
        CloseHandle(timer_);
        DeleteCriticalSection(&lock_);
    }

    bool apply_line_settings() override {
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_, &dcb)) return false;
        // Only what the reader needs; every other field keeps the port's value.
        dcb.BaudRate = CBR_19200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = TRUE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.XonLim = 5;
        dcb.XoffLim = 5;
        if (!SetCommState(h_, &dcb)) return false;
        DCB now;
        std::memset(&now, 0, sizeof now);
        now.DCBlength = sizeof now;
        if (!GetCommState(h_, &now)) return false;
        return now.BaudRate == CBR_19200 && now.ByteSize == 8 && now.Parity == NOPARITY &&
               now.StopBits == ONESTOPBIT && !now.fOutxCtsFlow && !now.fOutX && !now.fInX;
    }

    void raise_rts_and_low_latency() override { EscapeCommFunction(h_, SETRTS); }

    void flush_input() override {
        EnterCriticalSection(&lock_);
        ++purges_;
        // A read in progress holds bytes from before the request. Not every
        // driver aborts it on PURGE_RXABORT (Wine does not), so cancel it
        // explicitly; its completion is then known to be ours.
        if (pending_ != Pending::kNone) CancelIoEx(h_, &ov_);
        // Receive side only: the transmit queue may still hold the final
        // acknowledgement of the previous exchange.
        PurgeComm(h_, PURGE_RXABORT | PURGE_RXCLEAR);
        head_ = tail_ = 0;
        LeaveCriticalSection(&lock_);
    }

    WaitResult wait_readable(int64_t timeout_us) override {
        for (;;) {
            const Step s = start_or_harvest();
            if (s == Step::kReadable) return WaitResult::kReadable;
            if (s == Step::kFailed) return WaitResult::kLineFailure;
            if (WaitForSingleObject(wake_, 0) == WAIT_OBJECT_0) return WaitResult::kWoken;
            if (timeout_us == 0) return WaitResult::kTimeout;

            HANDLE handles[3] = {read_event_, wake_, timer_};
            DWORD count = 2;
            if (timeout_us > 0) {
                LARGE_INTEGER due;
                due.QuadPart = -timeout_us * 10;  // relative, in 100 ns units
                if (SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
                    count = 3;
                } else {
                    return WaitResult::kTimeout;
                }
            }
            const DWORD r = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
            if (count == 3) CancelWaitableTimer(timer_);
            if (r == WAIT_OBJECT_0 + 1) return WaitResult::kWoken;
            if (r == WAIT_OBJECT_0 + 2) return WaitResult::kTimeout;
            if (r != WAIT_OBJECT_0) return WaitResult::kLineFailure;
            // The read completed: harvest it at the top of the loop.
        }
    }

    long read_some(uint8_t* buf, std::size_t max) override {
        EnterCriticalSection(&lock_);
        if (head_ == tail_ && !failed_ && pending_ == Pending::kRead) harvest_locked();
        std::size_t n = tail_ - head_;
        if (n > max) n = max;
        std::memcpy(buf, buffer_ + head_, n);
        head_ += n;
        const bool failed = failed_ && n == 0;
        LeaveCriticalSection(&lock_);
        return failed ? -1 : static_cast<long>(n);
    }

    std::size_t write(const uint8_t* data, std::size_t len, int timeout_ms) override {
        OVERLAPPED ov;
        std::memset(&ov, 0, sizeof ov);
        ResetEvent(write_event_);
        ov.hEvent = write_event_;
        DWORD n = 0;
        if (WriteFile(h_, data, static_cast<DWORD>(len), &n, &ov)) return n == len ? len : 0;
        if (GetLastError() != ERROR_IO_PENDING) return 0;
        if (WaitForSingleObject(write_event_, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
            // Too slow: cancel the rest, and let the write end before its
            // OVERLAPPED goes out of scope.
            CancelIoEx(h_, &ov);
            GetOverlappedResult(h_, &ov, &n, TRUE);
            return 0;
        }
        if (!GetOverlappedResult(h_, &ov, &n, FALSE)) return 0;
        return n == len ? len : 0;
    }

    void wake() override { SetEvent(wake_); }

private:
    enum class Step { kReadable, kPending, kFailed };

    // Receiver thread. Makes sure a read or an EV_RXCHAR wait is pending,
    // or reports buffered bytes or a failure.
    Step start_or_harvest() {
        EnterCriticalSection(&lock_);
        if (head_ == tail_ && !failed_) {
            if (pending_ != Pending::kNone) harvest_locked();
            // A read that finds nothing queued is followed by an EV_RXCHAR
            // wait, and that by a read; a few turns at most before one of
            // them is pending.
            for (int turn = 0; turn < 4 && pending_ == Pending::kNone && head_ == tail_ && !failed_;
                 ++turn) {
                if (want_event_) {
                    start_event_locked();
                } else {
                    start_read_locked();
                }
            }
        }
        Step s = Step::kPending;
        if (head_ != tail_) {
            s = Step::kReadable;
        } else if (failed_) {
            s = Step::kFailed;
        }
        LeaveCriticalSection(&lock_);
        return s;
    }

    void arm_locked() {
        std::memset(&ov_, 0, sizeof ov_);
        ResetEvent(read_event_);
        ov_.hEvent = read_event_;
        op_purges_ = purges_;
    }

    void start_read_locked() {
        head_ = tail_ = 0;
        arm_locked();
        DWORD n = 0;
        if (ReadFile(h_, buffer_, sizeof buffer_, &n, &ov_)) {
            read_done_locked(true, n, ERROR_SUCCESS);
        } else if (GetLastError() == ERROR_IO_PENDING) {
            pending_ = Pending::kRead;
        } else {
            // The read cannot even start: the device is gone.
            failed_ = true;
        }
    }

    void start_event_locked() {
        want_event_ = false;
        arm_locked();
        mask_ = 0;
        if (WaitCommEvent(h_, &mask_, &ov_)) {
            event_done_locked(true, ERROR_SUCCESS);
        } else if (GetLastError() == ERROR_IO_PENDING) {
            pending_ = Pending::kEvent;
        } else {
            failed_ = true;
        }
    }

    // Takes the result of the pending operation if it has completed.
    void harvest_locked() {
        DWORD n = 0;
        const bool ok = GetOverlappedResult(h_, &ov_, &n, FALSE) != FALSE;
        const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && err == ERROR_IO_INCOMPLETE) return;
        const Pending was = pending_;
        pending_ = Pending::kNone;
        if (was == Pending::kRead) {
            read_done_locked(ok, n, err);
        } else {
            event_done_locked(ok, err);
        }
    }

    bool purged_since_start() const { return op_purges_ != purges_; }

    void read_done_locked(bool ok, DWORD n, DWORD err) {
        if (purged_since_start()) {
            // A purge came after this read started: whatever it holds is
            // from before the request, and its abort is our own.
            head_ = tail_ = 0;
            empty_turns_ = 0;
            return;
        }
        if (ok && n != 0) {
            head_ = 0;
            tail_ = n;
            empty_turns_ = 0;
            return;
        }
        if (ok) {
            // Nothing queued: wait for the next byte. A driver that keeps
            // reporting a byte that is not there must not make us spin.
            want_event_ = true;
            if (++empty_turns_ >= kMaxEmptyTurns) failed_ = true;
            return;
        }
        // Any other error, ERROR_OPERATION_ABORTED included (we did not
        // abort it), ERROR_BROKEN_PIPE of a hung-up line, a removed device:
        // hand over the bytes it got, then report the line failed.
        (void)err;
        head_ = 0;
        tail_ = n;
        failed_ = true;
    }

    void event_done_locked(bool ok, DWORD err) {
        (void)err;
        if (ok || purged_since_start()) return;  // read next
        failed_ = true;
    }

    static constexpr int kMaxEmptyTurns = 64;
    enum class Pending { kNone, kRead, kEvent };

    HANDLE h_;
    HANDLE read_event_;
    HANDLE write_event_;
    HANDLE wake_;
    HANDLE timer_;
    CRITICAL_SECTION lock_;
    // Read state, under lock_: the receiver starts and harvests reads and
    // EV_RXCHAR waits (one at a time, in ov_), flush_input cancels them and
    // empties the buffer.
    OVERLAPPED ov_{};
    Pending pending_ = Pending::kNone;
    bool want_event_ = false;
    DWORD mask_ = 0;
    bool failed_ = false;
    uint32_t purges_ = 0;
    uint32_t op_purges_ = 0;
    int empty_turns_ = 0;
    uint8_t buffer_[128];
    std::size_t head_ = 0, tail_ = 0;
};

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

OpenError classify(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
            return OpenError::kNoDevice;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            // A serial port held by another program answers "access denied".
            return OpenError::kBusy;
        default:
            return OpenError::kOther;
    }
}

}  // namespace

std::unique_ptr<Event> Event::create() {
    HANDLE h = new_event();
    if (h == nullptr) return nullptr;
    std::unique_ptr<Event> e(new (std::nothrow) Win32Event(h));
    if (!e) CloseHandle(h);
    return e;
}

std::unique_ptr<SerialPort> SerialPort::open(const char* path, OpenError* error) {
    // No sharing: a port another program holds is refused.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = classify(GetLastError());
        return nullptr;
    }
    DCB probe;
    std::memset(&probe, 0, sizeof probe);
    probe.DCBlength = sizeof probe;
    if (!GetCommState(h, &probe)) {
        CloseHandle(h);
        *error = OpenError::kNotSerial;
        return nullptr;
    }
    SetupComm(h, 1024, 1024);
    SetCommMask(h, EV_RXCHAR);
    set_timeouts(h);

    HANDLE read_event = new_event();
    HANDLE write_event = new_event();
    HANDLE wake = new_event();
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
    if (timer == nullptr) timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    SerialPort* port = nullptr;
    if (read_event && write_event && wake && timer)
        port = new (std::nothrow) Win32SerialPort(h, read_event, write_event, wake, timer);
    if (port == nullptr) {
        for (HANDLE x : {read_event, write_event, wake, timer})
            if (x) CloseHandle(x);
        CloseHandle(h);
        *error = OpenError::kOther;
        return nullptr;
    }
    *error = OpenError::kNone;
    return std::unique_ptr<SerialPort>(port);
}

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

void sleep_ms(unsigned ms) { Sleep(ms); }

LocalTime local_time_now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return {t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

bool resolve_port(int n, char* out, std::size_t out_size) {
    // The device namespace opens every port; a bare "COM10" would not.
    if (n < 1) return false;
    const int written = std::snprintf(out, out_size, "\\\\.\\COM%d", n);
    return written > 0 && static_cast<std::size_t>(written) < out_size;
}

}  // namespace pkm::platform

// The library's load/unload entry. It answers TRUE for every reason.
//
// DLL_PROCESS_DETACH comes before static destruction, which closes a link
// the application left open (g_Link's destructor). Both run under the loader
// lock, and a thread cannot end while it is held, so a plain join of the
// receiver would hang the unload for good. Hence the mode recorded here:
// - FreeLibrary (reserved == NULL): closing waits until the receiver routine
//   has returned, then ends the thread without its exit notifications
//   (Win32Thread::join), and closes the port and events, as on Linux.
// - Process exit (reserved != NULL): every other thread is already gone;
//   closing waits for nothing and the system reclaims the handles.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) {
        pkm::platform::g_detach.store(reserved == nullptr ? pkm::platform::kFreeLibrary
                                                          : pkm::platform::kProcessExit);
    }
    return TRUE;
}
