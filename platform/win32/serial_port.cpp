// Serial ports on Win32: overlapped I/O.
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

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "platform/platform.h"
#include "platform/win32/handles.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace pkm::platform {
namespace {

using win32::new_event;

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
    Win32SerialPort(HANDLE h, HANDLE read_event, HANDLE write_event, HANDLE wake, HANDLE nudge,
                    HANDLE timer)
        : h_(h),
          read_event_(read_event),
          write_event_(write_event),
          wake_(wake),
          nudge_(nudge),
          timer_(timer) {
        InitializeCriticalSection(&lock_);
    }

    ~Win32SerialPort() override {
        if (pending_ != Pending::kNone && !win32::process_exiting()) {
            // The read must be over before its buffer and OVERLAPPED go.
            CancelIoEx(h_, &ov_);
            DWORD n;
            GetOverlappedResult(h_, &ov_, &n, TRUE);
        }
        CloseHandle(h_);
        CloseHandle(read_event_);
        CloseHandle(write_event_);
        CloseHandle(wake_);
        CloseHandle(nudge_);
        CloseHandle(timer_);
        DeleteCriticalSection(&lock_);
    }

    bool apply_line_settings(const LineSettings& line) override {
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_, &dcb)) return false;
        // Only what the reader needs; every other field keeps the port's value.
        const BYTE parity = line.parity == Parity::kOdd    ? ODDPARITY
                            : line.parity == Parity::kEven ? EVENPARITY
                                                           : NOPARITY;
        const BYTE stop_bits = line.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
        dcb.BaudRate = line.baud;
        dcb.ByteSize = static_cast<BYTE>(line.data_bits);
        dcb.Parity = parity;
        dcb.StopBits = stop_bits;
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
        return now.BaudRate == line.baud && now.ByteSize == line.data_bits &&
               now.Parity == parity && now.StopBits == stop_bits && !now.fOutxCtsFlow &&
               !now.fOutX && !now.fInX;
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

            HANDLE handles[4] = {read_event_, wake_, nudge_, timer_};
            DWORD count = 3;
            if (timeout_us > 0) {
                LARGE_INTEGER due;
                due.QuadPart = -timeout_us * 10;  // relative, in 100 ns units
                if (SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
                    count = 4;
                } else {
                    return WaitResult::kTimeout;
                }
            }
            const DWORD r = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
            if (count == 4) CancelWaitableTimer(timer_);
            if (r == WAIT_OBJECT_0 + 1 || r == WAIT_OBJECT_0 + 2) return WaitResult::kWoken;
            if (r == WAIT_OBJECT_0 + 3) return WaitResult::kTimeout;
            if (r != WAIT_OBJECT_0) return WaitResult::kLineFailure;
            // The read completed: harvest it at the top of the loop.
        }
    }

    bool input_waiting() override {
        EnterCriticalSection(&lock_);
        // Bytes taken in and not yet read, a read (or EV_RXCHAR wait) that
        // has completed and not been harvested, or bytes in the driver's
        // receive queue.
        bool waiting = head_ != tail_ || (pending_ != Pending::kNone && HasOverlappedIoCompleted(&ov_));
        LeaveCriticalSection(&lock_);
        if (!waiting) {
            COMSTAT stat;
            DWORD errors = 0;
            std::memset(&stat, 0, sizeof stat);
            waiting = ClearCommError(h_, &errors, &stat) && stat.cbInQue != 0;
        }
        return waiting;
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
    void nudge() override { SetEvent(nudge_); }  // auto-reset: the wait it ends takes it
    // No fork on Windows: nothing is ever inherited, and the destructor
    // closes everything.
    void forget_inherited() override {}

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
    HANDLE nudge_;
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

}  // namespace

std::unique_ptr<SerialPort> SerialPort::open(const char* path, OpenError* error) {
    const intptr_t handle = open_exclusive(path, error);
    if (handle == -1) return nullptr;
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    SetupComm(h, 1024, 1024);
    SetCommMask(h, EV_RXCHAR);
    set_timeouts(h);

    HANDLE read_event = new_event();
    HANDLE write_event = new_event();
    HANDLE wake = new_event();
    HANDLE nudge = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
    if (timer == nullptr) timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    SerialPort* port = nullptr;
    if (read_event && write_event && wake && nudge && timer)
        port = new (std::nothrow) Win32SerialPort(h, read_event, write_event, wake, nudge, timer);
    if (port == nullptr) {
        for (HANDLE x : {read_event, write_event, wake, nudge, timer})
            if (x) CloseHandle(x);
        CloseHandle(h);
        *error = OpenError::kOther;
        return nullptr;
    }
    *error = OpenError::kNone;
    return std::unique_ptr<SerialPort>(port);
}

}  // namespace pkm::platform
