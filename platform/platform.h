// What the library needs from the operating system. Each system has its
// backend folder (posix/, win32/) with one file per concern: serial_port,
// event, thread, clock, port_name; the build picks the folder. Portable code
// includes only this header (and port naming alone, port_name.h, which the
// tools use too).
//
// Contract, the same on every backend:
// - Event: manual-reset, initially not set. set/set_at/reset/wait may be
//   called from any thread. Setting happens-before a wait that returns true.
//   set_at arms it to become set at a later time on its own, without
//   waking a thread that waits on it before then: the hand-off of a chunk
//   whose quiet has not yet passed costs the waiter one wake-up, not two.
// - SerialPort: opened exclusively (open_exclusive, port_name.h) and
//   non-blocking. One thread (the
//   receiver) calls wait_readable/read_some; another (the application) calls
//   flush_input/write/wake. wake() makes a current or future wait_readable
//   return Woken at once; it is sticky for the life of the port. nudge()
//   does the same for one wait only.
//   write() blocks at most timeout_ms; on time-out the unsent rest is
//   discarded and 0 returned. A write that returned its length has handed
//   all its bytes to the OS queue; nothing discards them afterwards
//   (flush_input touches only the receive side) unless a later write times
//   out behind them on a stalled line.
// - Thread: start() runs fn(arg) on a new thread; join() waits for it with no
//   time limit and is called once, before the object is destroyed.
// None of these throws; failures are reported by return values.
#ifndef PKM_PLATFORM_PLATFORM_H
#define PKM_PLATFORM_PLATFORM_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/port_name.h"

namespace pkm::platform {

class Event {
public:
    // nullptr when the OS cannot provide one.
    static std::unique_ptr<Event> create();
    virtual ~Event() = default;
    using Clock = std::chrono::steady_clock;
    virtual void set() = 0;
    // Set from `due` on (at once when it has passed), unless set, set_at or
    // reset come first; replaces an earlier set_at.
    virtual void set_at(Clock::time_point due) = 0;
    // Not set; cancels a set_at still to come.
    virtual void reset() = 0;
    // Waits until set or timeout_ms pass (-1: no limit); true when set.
    virtual bool wait(int timeout_ms) = 0;
    // The same with a deadline of its own.
    virtual bool wait_until(Clock::time_point deadline) = 0;
    // For an event inherited by a forked child: lets go of this process's
    // copy of whatever descriptor it holds, and takes no lock; the object is
    // not used afterwards. (Nothing to do where an event holds none.)
    virtual void forget_inherited() {}
};

enum class WaitResult { kReadable, kTimeout, kWoken, kLineFailure };

// Line settings, as the link passes them down.
enum class Parity { kNone, kOdd, kEven };
struct LineSettings {
    unsigned baud;       // one of the standard rates, 1200..115200
    unsigned data_bits;  // 5..8
    Parity parity;
    unsigned stop_bits;  // 1 or 2
};

class SerialPort {
public:
    // Opens `path` for reading and writing with open_exclusive (port_name.h),
    // only if it exists. On failure returns nullptr and stores the cause in
    // *error.
    static std::unique_ptr<SerialPort> open(const char* path, OpenError* error);
    virtual ~SerialPort() = default;

    // Applies `line`, raw binary, receiver on, modem-status lines ignored,
    // no CTS/RTS or XON/XOFF flow control. Settings not named keep the
    // port's values. False when the settings cannot be read or written, or
    // did not all take.
    virtual bool apply_line_settings(const LineSettings& line) = 0;
    // Raises RTS and asks for low receive latency; both best effort.
    virtual void raise_rts_and_low_latency() = 0;

    // Discards bytes received and not yet read.
    virtual void flush_input() = 0;
    // Waits until bytes can be read, the line fails, wake() is called, or
    // timeout_us microseconds pass (-1: no limit; 0: only looks, so that
    // kTimeout then means nothing is waiting).
    virtual WaitResult wait_readable(int64_t timeout_us) = 0;
    // Whether bytes have come that read_some has not yet returned; from any
    // thread, while the receiver may be reading. Best effort: false when
    // the system cannot tell.
    virtual bool input_waiting() = 0;
    // Reads what is there, up to max bytes, without blocking: returns the
    // count (0 when nothing waits), or -1 when the line has failed.
    virtual long read_some(uint8_t* buf, std::size_t max) = 0;
    // Writes all len bytes within timeout_ms; returns len, or 0.
    virtual std::size_t write(const uint8_t* data, std::size_t len, int timeout_ms) = 0;
    virtual void wake() = 0;
    // Makes a current or the next wait_readable return Woken once; from any
    // thread.
    virtual void nudge() = 0;
    // For a port inherited by a forked child: closes this process's copies
    // of the descriptors and nothing else. The line, its settings, its
    // queues and its lock are the parent's, which still uses them, so
    // nothing is flushed, set, woken or unlocked. Afterwards the object
    // touches nothing when destroyed. (Windows has no fork; there it closes.)
    virtual void forget_inherited() = 0;
};

class Thread {
public:
    // nullptr when no thread can be started.
    static std::unique_ptr<Thread> start(void (*fn)(void*), void* arg);
    virtual ~Thread() = default;
    virtual void join() = 0;
};

// The calling process, as the system numbers it: a link remembers the
// process that opened it, so that a forked child can tell the link is its
// parent's.
uint64_t current_process();

// Lowers the calling thread's scheduling priority one step; best effort.
void lower_current_thread_priority();
void sleep_ms(unsigned ms);
// Test hook: milliseconds the receiver is to stall after each read (the
// environment variable PKMIFARE232_TEST_RECEIVER_STALL_MS, read when a
// link opens; 0 when unset). Lets a test show that a timing case fails
// when the receiver really is late, not only when the machine is.
unsigned test_receiver_stall_ms();

struct LocalTime {
    int hour, minute, second, millisecond;
};
LocalTime local_time_now();

// How the library is being unloaded, as the loader tells it (Windows'
// DllMain, in api/). Thread::join acts on it: while a DLL is freed it cannot
// wait for a thread's end, and at process exit there is nothing left to
// wait for. Backends without such a loader entry ignore it.
enum class UnloadMode { kFreeLibrary, kProcessExit };
void note_unload(UnloadMode mode);

}  // namespace pkm::platform

#endif
