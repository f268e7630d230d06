#include "tools/common/exit_guard.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>

#include "tools/common/terminal.h"

namespace pkm::tools {
namespace {

volatile sig_atomic_t g_port_fd = -1;
volatile sig_atomic_t g_port_saved_valid = 0;
struct termios g_port_saved;
volatile sig_atomic_t g_temporary_valid = 0;
char g_temporary[PATH_MAX];

volatile sig_atomic_t g_defer = 0;
volatile sig_atomic_t g_stop = 0;

void on_signal(int sig) {
    if (g_defer && !g_stop && (sig == SIGINT || sig == SIGTERM)) {
        g_stop = 1;
        return;
    }
    const int fd = g_port_fd;
    if (fd >= 0 && g_port_saved_valid) ::tcsetattr(fd, TCSANOW, &g_port_saved);
    restore_quiet_terminal();
    if (g_temporary_valid) ::unlink(g_temporary);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

constexpr int kGuarded[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t guarded_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kGuarded) sigaddset(&set, sig);
    return set;
}

}  // namespace

void install_exit_guard() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // Holds back the other guarded signals while the handler runs, so none interrupts the
    // restoring.
    sa.sa_mask = guarded_signals();
    for (int sig : kGuarded) ::sigaction(sig, &sa, nullptr);
}

void guard_port_fd(int fd, const termios* saved) {
    // The descriptor is cleared before the settings change and set again last, since the handler
    // skips a negative one.
    g_port_fd = -1;
    g_port_saved_valid = 0;
    if (saved) {
        g_port_saved = *saved;
        g_port_saved_valid = 1;
    }
    g_port_fd = fd;
}

void defer_stop_signals(bool on) { g_defer = on ? 1 : 0; }

bool stop_asked() { return g_stop != 0; }

void unguard_port() {
    g_port_fd = -1;
    g_port_saved_valid = 0;
}

void guard_temporary(const char* path) {
    g_temporary_valid = 0;
    if (std::strlen(path) >= sizeof g_temporary) return;
    std::strcpy(g_temporary, path);
    g_temporary_valid = 1;
}

void unguard_temporary() { g_temporary_valid = 0; }

}  // namespace pkm::tools
