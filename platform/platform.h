// What the link needs from the operating system. One implementation file per
// OS (posix.cpp, win32.cpp) is chosen by the build; portable code includes only
// this header.
//
// Contract, the same on every backend:
// - Event: manual-reset, initially not set. set/reset/wait may be called
//   from any thread. Setting happens-before a wait that returns true.
// - SerialPort: opened exclusively and non-blocking. One thread (the
//   receiver) calls wait_readable/read_some; another (the application) calls
//   flush_input/write/wake. wake() makes a current or future wait_readable
//   return Woken at once; it is sticky for the life of the port.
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

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pkm::platform {

class Event {
public:
    // nullptr when the OS cannot provide one.
    static std::unique_ptr<Event> create();
    virtual ~Event() = default;
    virtual void set() = 0;
    virtual void reset() = 0;
    // Waits until set or timeout_ms pass (-1: no limit); true when set.
    virtual bool wait(int timeout_ms) = 0;
};

enum class OpenError {
    kNone,
    kNoDevice,    // no such file or device
    kPermission,  // not allowed to open it
    kBusy,        // held by another program or link object
    kNotSerial,   // opened, but it has no line settings
    kOther,
};

enum class WaitResult { kReadable, kTimeout, kWoken, kLineFailure };

class SerialPort {
public:
    // Opens `path` for reading and writing, exclusively, only if it exists.
    // On failure returns nullptr and stores the cause in *error.
    static std::unique_ptr<SerialPort> open(const char* path, OpenError* error);
    virtual ~SerialPort() = default;

    // Applies 19200 baud, 8 data bits, no parity, one stop bit, raw binary,
    // receiver on, modem-status lines ignored, no CTS/RTS or XON/XOFF flow
    // control. Settings not named keep the port's values. False when the
    // settings cannot be read or written.
    virtual bool apply_line_settings() = 0;
    // Raises RTS and asks for low receive latency; both best effort.
    virtual void raise_rts_and_low_latency() = 0;

    // Discards bytes received and not yet read.
    virtual void flush_input() = 0;
    // Waits until bytes can be read, the line fails, wake() is called, or
    // timeout_us microseconds pass (-1: no limit; 0: only looks, so that
    // kTimeout then means nothing is waiting).
    virtual WaitResult wait_readable(int64_t timeout_us) = 0;
    // Reads what is there, up to max bytes, without blocking: returns the
    // count (0 when nothing waits), or -1 when the line has failed.
    virtual long read_some(uint8_t* buf, std::size_t max) = 0;
    // Writes all len bytes within timeout_ms; returns len, or 0.
    virtual std::size_t write(const uint8_t* data, std::size_t len, int timeout_ms) = 0;
    virtual void wake() = 0;
};

class Thread {
public:
    // nullptr when no thread can be started.
    static std::unique_ptr<Thread> start(void (*fn)(void*), void* arg);
    virtual ~Thread() = default;
    virtual void join() = 0;
};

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

// Room for any path resolve_port() produces, terminator included.
constexpr std::size_t kPortPathSize = 4096;

// Maps the port name "com<n>" to a device path.
//   POSIX: $PKMIFARE232_PORT_DIR/com<n> when that variable is set;
//          else /dev/com<n> when it exists; else /dev/ttyS<n-1>.
//   Windows: \\.\COM<n> (the device namespace, so COM10 and above open
//          too); n must be 1 or more.
// False (nothing stored) for a number that maps to nothing or when out is
// too small.
bool resolve_port(int n, char* out, std::size_t out_size);

}  // namespace pkm::platform

#endif
