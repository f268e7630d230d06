// Typing a secret on a terminal: echo is off while the object lives, and
// is put back also when a signal ends the tool meanwhile (the exit guard
// knows the settings). Off a terminal it does nothing.
#ifndef PKM_TOOLS_QUIET_INPUT_H
#define PKM_TOOLS_QUIET_INPUT_H

#include <string>

namespace pkm::tools {

class QuietInput {
public:
    // Shows `prompt` on standard error first, on a terminal.
    explicit QuietInput(const std::string& prompt);
    ~QuietInput();
    QuietInput(const QuietInput&) = delete;
    QuietInput& operator=(const QuietInput&) = delete;

private:
    bool active_;
};

}  // namespace pkm::tools

#endif
