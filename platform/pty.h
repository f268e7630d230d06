// Pseudo-terminals, for the simulated reader and the tests: the master side
// plays the reader, the slave side is opened by the library like a serial
// port. The master is set raw as soon as it exists (before that the line
// echoes and translates bytes).
#ifndef PKM_PLATFORM_PTY_H
#define PKM_PLATFORM_PTY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace pkm::platform {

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
    int master_fd() const { return fd_; }
    // Closes the master now; later calls do nothing.
    void close();

    // Writes all bytes (blocking). False on failure.
    bool write_all(const uint8_t* data, std::size_t len);
    // Waits up to timeout_ms for bytes and reads what is there (up to max).
    // Returns the count, 0 on time-out, -1 on failure.
    long read_some(uint8_t* buf, std::size_t max, int timeout_ms);

private:
    PseudoTerminal(int fd, int hold, std::string slave)
        : fd_(fd), hold_(hold), slave_(std::move(slave)) {}
    int fd_;
    int hold_;  // our own descriptor of the slave side, see create()
    std::string slave_;
};

}  // namespace pkm::platform

#endif
