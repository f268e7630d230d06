// QuietInput on POSIX terminals.
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "exit_guard.h"
#include "quiet_input.h"

namespace pkm::tools {

namespace {
termios g_saved{};  // one secret is typed at a time
}

QuietInput::QuietInput(const std::string& prompt) : active_(isatty(STDIN_FILENO) != 0) {
    if (!active_) return;
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    tcgetattr(STDIN_FILENO, &g_saved);
    termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    guard_terminal(g_saved);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
}

QuietInput::~QuietInput() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    unguard_terminal();
    std::fputc('\n', stderr);
}

}  // namespace pkm::tools
