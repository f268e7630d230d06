// QuietInput on POSIX terminals.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "tools/common/terminal.h"

namespace pkm::tools {

namespace {
// Read by a signal handler: the settings first, then the flag that says
// they are there.
termios g_saved{};
volatile sig_atomic_t g_saved_fd = -1;
}  // namespace

QuietInput::QuietInput(int fd, const char* prompt) : fd_(fd), active_(isatty(fd) != 0) {
    termios saved;
    if (active_) active_ = tcgetattr(fd, &saved) == 0;
    if (!active_) return;
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    g_saved = saved;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_saved_fd = fd;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
}

QuietInput::~QuietInput() {
    if (!active_) return;
    tcsetattr(fd_, TCSAFLUSH, &g_saved);
    g_saved_fd = -1;
    std::fputc('\n', stderr);
}

void restore_quiet_terminal() noexcept {
    const int fd = g_saved_fd;
    if (fd >= 0) tcsetattr(fd, TCSAFLUSH, &g_saved);
}

}  // namespace pkm::tools
