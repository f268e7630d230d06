// Leaving things as they were found when the tool is ended by a signal.
//
// The library opens the port exclusively (a lock and the terminal's
// exclusive flag). The lock goes with the process, but the exclusive flag
// belongs to the device: on a pseudo-terminal, or a port whose descriptor
// outlives us, it would keep every later command out. The handlers set here
// clear it (and put back line settings a probe changed, and the terminal's
// echo while a secret is typed), then end the process by the same signal.
// Everything they do is async-signal-safe.
#ifndef PKM_TOOLS_EXIT_GUARD_H
#define PKM_TOOLS_EXIT_GUARD_H

#include <signal.h>
#include <termios.h>

#include <string>

namespace pkm::tools {

// Catches SIGINT, SIGTERM, SIGHUP and SIGPIPE (a closed output).
void install_exit_guard();

// The port the library has just opened at `device`: finds its descriptor
// in this process. False when none is found (nothing is guarded then).
bool guard_open_device(const std::string& device);
// A descriptor opened here; `saved` (may be null) are the settings to put
// back before it is released.
void guard_port_fd(int fd, const termios* saved);
void unguard_port();

// Holds back the signals above for its lifetime, so that one arriving while
// the port is being opened and not yet guarded ends the tool only once the
// guard is in place (it would otherwise leave the exclusive flag set).
class DeferSignals {
public:
    DeferSignals();
    ~DeferSignals();
    DeferSignals(const DeferSignals&) = delete;
    DeferSignals& operator=(const DeferSignals&) = delete;

private:
    sigset_t old_;
};

}  // namespace pkm::tools

#endif
