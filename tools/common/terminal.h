// Typing a secret on a terminal: echo is off while a QuietInput lives. A
// handler that ends the process on a signal puts the terminal back with
// restore_quiet_terminal(), so that no shell is left without echo.
#ifndef PKM_TOOLS_COMMON_TERMINAL_H
#define PKM_TOOLS_COMMON_TERMINAL_H

namespace pkm::tools {

class QuietInput {
public:
    // Echo off on `fd` when it is a terminal (else nothing happens), after
    // showing `prompt` on standard error. One lives at a time.
    QuietInput(int fd, const char* prompt);
    ~QuietInput();
    QuietInput(const QuietInput&) = delete;
    QuietInput& operator=(const QuietInput&) = delete;

    bool active() const { return active_; }

private:
    int fd_;
    bool active_;
};

// Puts back the settings a live QuietInput changed; nothing when none
// lives. Async-signal-safe.
void restore_quiet_terminal() noexcept;

}  // namespace pkm::tools

#endif
