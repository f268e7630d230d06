// Opening and closing on POSIX systems: exclusivity against other programs
// (the advisory lock, and another program's exclusive mode honoured) and the
// line settings as the terminal reports them.
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LinkFixture.h"

namespace pkm::test {
namespace {

using sim::PseudoTerminal;

int slave_fd(const PseudoTerminal& pty) {
    return ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

TEST_F(LinkTest, ClosedPortLeavesNoLockBehind) {
    open_link();
    ASSERT_EQ(link_.ClosePort(), 1);
    // Released for other programs too: no lock and no exclusive mode left.
    const int fd = slave_fd(*pty_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "lock left behind";
    int excl = -1;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0) << "exclusive mode left on the terminal";
    ::close(fd);
}

// The exclusive-open guarantees, each checked from another process, as root
// and as another user (root is let past a terminal's exclusive mark, not
// past the lock): a second opener is refused, a killed holder frees the port
// at once, and a port another program holds is reported busy.
class ExclusiveTest : public LinkTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        if (as_other_user()) {
            if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
            // The other user reaches the port through the folder and its device.
            ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
            ASSERT_EQ(::chmod(pty_->slave_path().c_str(), 0666), 0);
        }
    }
    bool as_other_user() const { return GetParam(); }

    // Runs `fn` in a child process (as nobody when as_other_user()); its exit
    // code, or 100 + the signal that ended it.
    template <typename Fn>
    int in_child(Fn fn) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (as_other_user() && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
            ::_exit(fn());
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
    // A link object of a child process opens the port: 1 opened, 0 refused.
    int child_opens() {
        return in_child([] {
            CPkMifare232 other;
            return other.OpenPort(kPort);
        });
    }
};

TEST_P(ExclusiveTest, SecondOpenerInAnotherProcessIsRefused) {
    open_link();
    EXPECT_EQ(child_opens(), 0);
    ASSERT_EQ(link_.ClosePort(), 1);
    EXPECT_EQ(child_opens(), 1) << "the port stays held after its close";
}

TEST_P(ExclusiveTest, KilledHolderFreesThePortAtOnce) {
    // The holder dies with the port open, without any clean-up of its own.
    const int died = in_child([] {
        CPkMifare232 holder;
        if (holder.OpenPort(kPort) != 1) return 1;
        ::raise(SIGKILL);
        return 2;
    });
    ASSERT_EQ(died, 100 + SIGKILL);
    EXPECT_EQ(child_opens(), 1) << "a killed holder left the port held";
    open_link();  // and in this process, at once too
}

TEST_P(ExclusiveTest, PortHeldByAnotherProgramIsReportedBusy) {
    // Another program marks the terminal for its exclusive use.
    const int fd = slave_fd(*pty_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
    EXPECT_EQ(child_opens(), 0);
    EXPECT_EQ(link_.OpenPort(kPort), 0);
    ASSERT_EQ(ioctl(fd, TIOCNXCL), 0);
    // Another program holds the lock.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(child_opens(), 0);
    ::close(fd);
    EXPECT_EQ(child_opens(), 1);
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAnotherUser, ExclusiveTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "AnotherUser" : "ThisUser";
                         });

TEST_F(LinkTest, PortLockedByAnotherProgramIsRefused) {
    const int fd = slave_fd(*pty_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const int fds = open_fds();
    EXPECT_EQ(link_.OpenPort(kPort), 0);
    EXPECT_EQ(open_fds(), fds);
    int excl = -1;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0) << "a failed open left exclusive mode on";
    ::close(fd);  // releases the lock
    open_link();
    expect_working(link_, *pty_);
}

TEST_F(LinkTest, PortInExclusiveModeOfAnotherProgramIsRefused) {
    // A program that only sets exclusive mode (no advisory lock) keeps the
    // port too, also from root, and a failed open leaves its flag alone.
    const int fd = slave_fd(*pty_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
    EXPECT_EQ(link_.OpenPort(kPort), 0);
    int excl = -1;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1) << "a failed open cleared the other program's exclusive mode";
    ASSERT_EQ(ioctl(fd, TIOCNXCL), 0);
    ::close(fd);
    open_link();
    expect_working(link_, *pty_);
}

TEST_F(LinkTest, LineSettingsAreRaw19200EightNOne) {
    // Start from settings that are wrong in every respect the link sets, so
    // that each one must be applied by the opening.
    termios t{};
    ASSERT_EQ(tcgetattr(pty_->master_fd(), &t), 0);
    t.c_iflag |= ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | PARMRK | INPCK | BRKINT;
    t.c_oflag |= OPOST | ONLCR | OCRNL;
    t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_cflag &= ~(CSIZE | CREAD | CLOCAL);
    t.c_cflag |= CS7 | PARENB | CSTOPB | CRTSCTS;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    ASSERT_EQ(tcsetattr(pty_->master_fd(), TCSANOW, &t), 0);

    open_link();
    termios s{};
    ASSERT_EQ(tcgetattr(pty_->master_fd(), &s), 0);  // a pty master reports its slave's
    EXPECT_EQ(cfgetispeed(&s), static_cast<speed_t>(B19200));
    EXPECT_EQ(cfgetospeed(&s), static_cast<speed_t>(B19200));
    EXPECT_EQ(s.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(s.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(s.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(s.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(s.c_oflag & OPOST, 0u);
    EXPECT_EQ(s.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

}  // namespace
}  // namespace pkm::test
