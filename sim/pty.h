// Pseudo-terminals, for the simulated reader and the tests: the master side
// plays the reader, the slave side is opened by the library like a serial
// port. The master is set raw as soon as it exists (before that the line
// echoes and translates bytes).
//
// pty_posix.cpp makes them with posix_openpt. Windows programs under Wine
// (pty_win32.cpp) borrow one from a helper on the Linux side
// (tests/windows/pty_broker.py), which relays the master's bytes over a
// local socket; slave_path() is then the Linux path of the slave, to be
// mapped to a COM port (tests/support/PortDir).
#ifndef PKM_SIM_PTY_H
#define PKM_SIM_PTY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace pkm::sim {

class PseudoTerminal {
public:
    // nullptr on failure.
    static std::unique_ptr<PseudoTerminal> create();
    // Closes the master (the slave side sees a hang-up). The object keeps a
    // descriptor of the slave side open too, so that the master never reports
    // a hang-up while no client has the slave open.
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& slave_path() const { return slave_; }
    // POSIX only: the master's descriptor, for tests that look at its line
    // settings.
    int master_fd() const { return static_cast<int>(fd_); }
    // Closes the master now (the slave side sees a hang-up); later calls do
    // nothing. wait() and wake() keep working.
    void close();
    bool closed() const { return fd_ < 0; }

    // Writes all bytes (blocking). False on failure.
    bool write_all(const uint8_t* data, std::size_t len);
    // Waits up to timeout_ms for bytes and reads what is there (up to max).
    // Returns the count, 0 on time-out, -1 on failure.
    long read_some(uint8_t* buf, std::size_t max, int timeout_ms);

    // Non-blocking use, for a serving loop:
    // Reads what is there: the count, 0 when nothing waits, -1 on failure.
    long read_now(uint8_t* buf, std::size_t max);
    // Writes what fits: the count, 0 when the line is full, -1 on failure.
    long write_now(const uint8_t* data, std::size_t len);
    enum class Wait { kReady, kWoken, kTimeout };
    // The serving loop's wait: until the master can be read (want_read),
    // wake() is called, or timeout_ms pass (-1: no limit). Without
    // want_read (or with the master closed) it only sleeps, wakeably. A
    // failed or hung-up line counts as ready. One thread at a time: a wake
    // is taken by the wait it ends.
    Wait wait(bool want_read, int timeout_ms);
    // Makes the current or next wait() return kWoken; from any thread.
    void wake();
    // Waits up to timeout_ms for room to write; not ended by wake(), so any
    // thread may use it beside the serving loop's wait(). True when there is
    // room or the line failed (the next write tells which).
    bool wait_writable(int timeout_ms);

private:
    PseudoTerminal(intptr_t fd, intptr_t hold, intptr_t wake, std::string slave)
        : fd_(fd), hold_(hold), wake_(wake), slave_(std::move(slave)) {}
    intptr_t fd_;    // the master (a socket to the helper under Wine)
    intptr_t hold_;  // our own descriptor of the slave side, see create()
    intptr_t wake_;  // eventfd, or a Windows event
    std::string slave_;
};

}  // namespace pkm::sim

#endif
