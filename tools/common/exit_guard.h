// Leaving things as they were found when the tool is ended by a signal: the
// handlers set here put back the line settings a probe changed and the
// terminal's echo while a secret is typed, and remove the temporary file an
// output was being written to, then end the process by the same signal. (A port the tool holds needs nothing: its lock goes with the
// process.) Everything they do is async-signal-safe.
#ifndef PKM_TOOLS_COMMON_EXIT_GUARD_H
#define PKM_TOOLS_COMMON_EXIT_GUARD_H

#include <signal.h>
#include <termios.h>

#include <string>

namespace pkm::tools {

// Catches SIGINT, SIGTERM, SIGHUP and SIGPIPE (a closed output).
void install_exit_guard();

// A descriptor opened here; `saved` (may be null) are the settings to put
// back before it is released.
void guard_port_fd(int fd, const termios* saved);
void unguard_port();

// While a card is written, SIGINT and SIGTERM only ask to stop: the writer
// finishes the block in hand, says how far it got and exits. A second one
// ends the process at once, as without this.
void defer_stop_signals(bool on);
bool stop_asked();

// The temporary file an output is being written to (a copy is kept): removed
// when a signal ends the tool before it is renamed into place.
void guard_temporary(const char* path);
void unguard_temporary();

}  // namespace pkm::tools

#endif
