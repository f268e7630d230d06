// Typing a secret: echo is off on the terminal while it is typed, and back
// afterwards, also when a signal ends the tool in the middle. The terminal
// is a pseudo-terminal made here.
#include "tools/common/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tools/common/exit_guard.h"
#include "sim/pty.h"

namespace pkm::tools {
namespace {

bool echoes(int fd) {
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return (t.c_lflag & ECHO) != 0;
}

void set_echo(int fd, bool on) {
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_lflag = on ? (t.c_lflag | ECHO | ICANON) : (t.c_lflag & ~static_cast<tcflag_t>(ECHO));
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        pty_ = sim::PseudoTerminal::create();
        ASSERT_TRUE(pty_);
        fd_ = ::open(pty_->slave_path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd_, 0);
        set_echo(fd_, true);
    }
    void TearDown() override { ::close(fd_); }

    std::unique_ptr<sim::PseudoTerminal> pty_;
    int fd_ = -1;
};

TEST_F(Terminal, EchoIsOffWhileASecretIsTypedAndBackAfter) {
    {
        QuietInput quiet(fd_, "");
        EXPECT_TRUE(quiet.active());
        EXPECT_FALSE(echoes(fd_));
        termios t{};
        tcgetattr(fd_, &t);
        EXPECT_NE(t.c_lflag & ICANON, 0u) << "lines are still edited as usual";
    }
    EXPECT_TRUE(echoes(fd_));

    // What a signal handler does: the settings come back at once.
    {
        QuietInput quiet(fd_, "");
        restore_quiet_terminal();
        EXPECT_TRUE(echoes(fd_));
    }
    // With no secret being typed it touches nothing.
    set_echo(fd_, false);
    restore_quiet_terminal();
    EXPECT_FALSE(echoes(fd_));

    // Off a terminal nothing happens.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(QuietInput(p[0], "").active());
    ::close(p[0]);
    ::close(p[1]);
}

TEST_F(Terminal, ASignalWhileASecretIsTypedLeavesEchoOn) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        set_echo(fd_, true);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            tools::install_exit_guard();
            QuietInput quiet(fd_, "");
            ::raise(sig);
            ::_exit(0);  // not reached: the guard ends the process by the signal
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
        EXPECT_TRUE(echoes(fd_)) << "after signal " << sig;
    }
}

}  // namespace
}  // namespace pkm::tools
