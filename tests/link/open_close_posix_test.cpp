// Opening and closing on POSIX systems: exclusivity against other programs
// (advisory lock and the terminal's exclusive mode) and the line settings as
// the terminal reports them.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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

TEST_F(LinkTest, HeldPortIsExclusiveEvenForRoot) {
    open_link();
    // Other programs are kept out by the terminal's exclusive mode (which
    // root may ignore) and by an advisory lock (which it may not).
    const int fd = slave_fd(*pty_);
    if (fd < 0) {
        EXPECT_EQ(errno, EBUSY);  // not root: exclusive mode alone kept us out
        return;
    }
    int excl = -1;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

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
