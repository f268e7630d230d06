// The decisions behind the tool's port diagnosis, on given facts: which
// advice a permission failure gets (the tests run as root, so a real
// refusal cannot be staged), and who holds a lock according to /proc/locks.
#include "tools/pkmifare232/port_diag_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ToolProcess.h"
#include "sim/pty.h"

namespace pkm::tools {
namespace {

// Checks port diagnosis without real hardware: the advice and lock tests feed fixed facts to pure
// text functions, and the fixture tests run list_ports on a made-up sysfs tree. FakePorts links
// each port name to a pseudo-terminal and points list_ports at its scratch folder through
// environment variables. It keeps the terminals' line settings from the start, so that a test can
// compare them after a listing and count the bytes each "device" was sent. The settings and the
// terminals share one index order, which the tests rely on.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One row of the advice table: each string in says has to occur somewhere in the advice and none
// in never may. Matching by part leaves the wording between them free to change.
struct AdviceCase {
    const char* name;
    // Filled by position: file mode, owner id, group id, group name, the user's id, then two
    // flags. In these rows both flags are set or both are clear.
    DeviceAccess access;
    std::vector<const char*> says;
    std::vector<const char*> never;
};

// Ids given as plain facts, with the group's name beside the number in each row, so the rows need
// no such account to be logged in.
constexpr unsigned kUser = 1000, kDialout = 20;

// The advice has to follow the mode bits, not just the group. With 0600 or 0640 the group lacks
// read or write, so membership alone cannot open the port and a mode change is advised; with 0660
// membership is enough, unless the group is root. S_IFCHR | 0640, for example, has to be shown as
// crw-r-----.
TEST(PermissionAdvice, FollowsTheBitsThatDecideAccess) {
    const AdviceCase cases[] = {
        {"owner only, group root",
         {S_IFCHR | 0600, 0, 0, "root", kUser, false, false},
         {"crw-------", "joining a group does not help", "GROUP=\"dialout\", MODE=\"0660\"",
          "KERNEL==\"ttyS0\"", "sudo usermod -aG dialout $USER", "sudo chmod 0660 /dev/ttyS0"},
         {"usermod -aG root"}},
        {"owner only, already in dialout",
         {S_IFCHR | 0600, 0, kDialout, "dialout", kUser, true, true},
         {"joining a group does not help", "MODE=\"0660\""},
         {"usermod"}},
        {"group may only read",
         {S_IFCHR | 0640, 0, kDialout, "dialout", kUser, false, false},
         {"crw-r-----", "does not help", "MODE=\"0660\""},
         {"usermod -aG root"}},
        {"group root with read and write",
         {S_IFCHR | 0660, 0, 0, "root", kUser, false, false},
         {"root's group is not one to join", "GROUP=\"dialout\"", "sudo usermod -aG dialout $USER"},
         {"usermod -aG root"}},
        {"a group this session is not in",
         {S_IFCHR | 0660, 0, kDialout, "dialout", kUser, false, false},
         {"which this session is not in", "sudo usermod -aG dialout $USER"},
         {"udev"}},
        {"a group this session is in",
         {S_IFCHR | 0660, 0, kDialout, "dialout", kUser, true, true},
         {"ACL", "getfacl /dev/ttyS0"},
         {"usermod", "udev"}},
        // The owner's bits apply to the owner, whatever the group may do.
        {"owned without owner bits",
         {S_IFCHR | 0060, kUser, kDialout, "dialout", kUser, true, true},
         {"owned by you", "chmod u+rw /dev/ttyS0"},
         {"usermod", "udev"}},
    };
    for (const AdviceCase& c : cases) {
        // The path is only text here: the advice is judged from the access facts in the row, and
        // the same path has to turn up in the suggested chmod and getfacl commands.
        const std::string advice = permission_advice("/dev/ttyS0", c.access);
        for (const char* part : c.says)
            EXPECT_TRUE(contains(advice, part)) << c.name << ": " << advice;
        for (const char* part : c.never)
            EXPECT_FALSE(contains(advice, part)) << c.name << ": " << advice;
    }
}

// A lock is matched on the sixth field, major:minor:inode, where the device numbers are
// hexadecimal and the inode is decimal. The rows differ from the wanted file in one respect at a
// time, so a match on too few parts shows up as an extra pid.
TEST(LockHolders, MatchesDeviceAndInodeAndSkipsWaiters) {
    const std::string locks =
        "1: FLOCK  ADVISORY  WRITE 2167 00:1b:3 0 EOF\n"
        "1: -> FLOCK  ADVISORY  WRITE 2999 00:1b:3 0 EOF\n"  // waiting, not holding
        "2: FLOCK  ADVISORY  WRITE 3100 00:1b:30 0 EOF\n"    // another inode
        "3: FLOCK  ADVISORY  WRITE 3200 00:1c:3 0 EOF\n"     // another file system
        "4: POSIX  ADVISORY  WRITE 4100 fd:01:3 0 EOF\n"
        "5: OFDLCK ADVISORY  READ  -1 00:1b:3 0 EOF\n"  // no owning process
        "6: POSIX  ADVISORY  READ  4200 00:1b:3 0 10\n";
    EXPECT_EQ(lock_holders(locks, 0, 0x1b, 3), (std::vector<long>{2167, 4200}));
    // Inode 3 again, on device fd:01. Reading "fd" as hexadecimal gives 0xfd, so only pid 4100 is
    // left.
    EXPECT_EQ(lock_holders(locks, 0xfd, 1, 3), (std::vector<long>{4100}));
    // No lock on the file, or no lock table text at all, gives an empty list.
    EXPECT_TRUE(lock_holders(locks, 0, 0x1b, 4).empty());
    EXPECT_TRUE(lock_holders("", 0, 0x1b, 3).empty());
}

// A fake sysfs tree and device folder: the "devices" are pseudo-terminals,
// so that no serial device of this machine is listed or opened.
class FakePorts : public ::testing::Test {
protected:
    // Builds the tree in an order that matters: terminals and their links first, then the sysfs
    // entries, then the environment that makes list_ports look here, and the settings last, once
    // the terminals exist.
    void SetUp() override {
        // This order fixes the indexes used later: 0 is ttyS0, 1 is ttyS1, 2 is ttyUSB0 and 3 is
        // ttyACM0.
        for (const char* name : {"ttyS0", "ttyS1", "ttyUSB0", "ttyACM0"}) {
            ptys_.push_back(sim::PseudoTerminal::create());
            ASSERT_TRUE(ptys_.back());
            // Opening dev/ttyS0 in the scratch folder follows the link to the slave side, while
            // the test keeps the master side and sees what is written.
            ASSERT_EQ(::symlink(ptys_.back()->slave_path().c_str(), dev(name).c_str()), 0);
        }
        mkdirs("sys/class/tty/ttyS0");
        put("sys/class/tty/ttyS0/type", "4\n");
        mkdirs("sys/class/tty/ttyS1");
        put("sys/class/tty/ttyS1/type", "0\n");  // no UART
        mkdirs("sys/class/tty/console");
        // Of the two names listed here only ttyS0 is among the fake ports, so it is the one to be
        // treated as the console.
        put("sys/class/tty/console/active", "tty0 ttyS0\n");
        // The USB attributes belong to the device folder 1-2, two levels above the ttyUSB0 folder
        // that the device link leads to. The listing has to climb from the port to find them.
        const std::string usb = "sys/devices/pci0000:00/usb1/1-2";
        mkdirs(usb + "/1-2:1.0/ttyUSB0");
        put(usb + "/idVendor", "0403\n");
        put(usb + "/idProduct", "6001\n");
        put(usb + "/serial", "A9XYZ12\n");
        put(usb + "/product", "FT232R USB UART\n");
        put(usb + "/manufacturer", "FTDI\n");
        mkdirs("sys/class/tty/ttyUSB0");
        // A relative target counts from the folder holding the link: three steps up from
        // sys/class/tty/ttyUSB0 is sys, and devices/ follows from there.
        ASSERT_EQ(::symlink(("../../../devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0"),
                            root_.file("sys/class/tty/ttyUSB0/device").c_str()),
                  0);
        // This port gets neither a type file nor a device link, and still has to be listed.
        mkdirs("sys/class/tty/ttyACM0");
        mkdirs("ports");
        ::setenv("PKMIFARE232_SYSFS_ROOT", root_.file("sys").c_str(), 1);
        ::setenv("PKMIFARE232_DEV_ROOT", root_.file("dev").c_str(), 1);
        ::setenv("PKMIFARE232_PORT_DIR", root_.file("ports").c_str(), 1);  // no real comN
        // The baseline for same_settings, one entry per terminal in the order of ptys_.
        for (auto& p : ptys_) settings_.push_back(slave_settings(*p));
    }
    // The environment belongs to the whole process, so without this later tests would look for
    // ports in a scratch folder that is gone.
    void TearDown() override {
        for (const char* v : {"PKMIFARE232_SYSFS_ROOT", "PKMIFARE232_DEV_ROOT", "PKMIFARE232_PORT_DIR"})
            ::unsetenv(v);
    }

    // Makes the dev folder on the way, so the first symlink in SetUp already has a place to go.
    // Repeating it is harmless, as mkdir -p accepts an existing folder.
    std::string dev(const std::string& name) {
        mkdirs("dev");
        return root_.file("dev/" + name);
    }
    void mkdirs(const std::string& rel) {
        ASSERT_EQ(std::system(("mkdir -p '" + root_.file(rel) + "'").c_str()), 0);
    }
    void put(const std::string& rel, const std::string& text) {
        test::write_bytes(root_.file(rel), std::vector<uint8_t>(text.begin(), text.end()));
    }
    // Opens the slave side just long enough to read its settings. O_NOCTTY keeps the terminal from
    // becoming the test's controlling terminal.
    static termios slave_settings(sim::PseudoTerminal& p) {
        termios t{};
        const int fd = ::open(p.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::tcgetattr(fd, &t);
        ::close(fd);
        return t;
    }
    // What the "device" was sent.
    static std::size_t received(sim::PseudoTerminal& p) {
        uint8_t buf[256];
        std::size_t n = 0;
        // Reads until a read brings nothing, which also empties the terminal: a second call counts
        // only what came in between.
        for (long got; (got = p.read_some(buf, sizeof buf, 20)) > 0;) n += static_cast<std::size_t>(got);
        return n;
    }
    // Compares with the link's path under the scratch folder, not the pseudo-terminal's own path.
    // The result points into ports, so that vector has to outlive it; null means the port was not
    // listed.
    const PortInfo* find(const std::vector<PortInfo>& ports, const std::string& name) {
        for (const PortInfo& p : ports)
            if (p.path == root_.file("dev/" + name)) return &p;
        return nullptr;
    }

    test::ScratchDir root_;
    std::vector<std::unique_ptr<sim::PseudoTerminal>> ptys_;  // ttyS0, ttyS1, ttyUSB0, ttyACM0
    std::vector<termios> settings_;
};

// Compares the four flag words and the output speed; control characters and input speed are not
// part of the comparison.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b);
}

// The rule `ports` prints is the packaged template's line for that kind of
// port, filled in; a serial number a quote or backslash would break out of
// is not put in a rule.
TEST_F(FakePorts, UdevRulesFillTheTemplate) {
    const std::string usb = "sys/devices/pci0000:00/usb1/1-2";
    const std::string tail = ", SYMLINK+=\"com1\", GROUP=\"dialout\", MODE=\"0660\"";
    const std::string vendor_product =
        "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\"";
    // The serial is the raw file content, so its final newline has to be gone from the rule. An
    // empty serial, or one with a quote or backslash, leaves the ATTRS{serial} match out and keeps
    // the rest of the rule.
    const struct {
        const char* serial;
        std::string rule;
    } cases[] = {
        {"A9XYZ12\n", vendor_product + ", ATTRS{serial}==\"A9XYZ12\"" + tail},
        {"", vendor_product + tail},
        {"A9\", RUN+=\"/bin/sh\n", vendor_product + tail},
        {"A9\\\n", vendor_product + tail},
    };
    for (const auto& c : cases) {
        // Each round rewrites the file and lists again, so the listing has to read sysfs afresh on
        // every call.
        put(usb + "/serial", c.serial);
        const std::vector<PortInfo> ports = list_ports(false, false);
        const PortInfo* p = find(ports, "ttyUSB0");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->udev_rule, c.rule) << "serial '" << c.serial << "'";
    }
    // Changing the type from 0 to 4 is what brings ttyS1 into a listing made without --all.
    put("sys/class/tty/ttyS1/type", "4\n");  // a UART, not on USB: by its kernel name
    const std::vector<PortInfo> ports = list_ports(false, false);
    const PortInfo* uart = find(ports, "ttyS1");
    ASSERT_NE(uart, nullptr);
    // The text stops after "com" because the number is not what this check is about; a compare
    // result of 0 means the rule starts with it.
    const std::string head = "SUBSYSTEM==\"tty\", KERNEL==\"ttyS1\", SYMLINK+=\"com";
    EXPECT_EQ(uart->udev_rule.compare(0, head.size(), head), 0) << uart->udev_rule;
    EXPECT_NE(uart->udev_rule.find("\", GROUP=\"dialout\", MODE=\"0660\""), std::string::npos);
}

TEST_F(FakePorts, ListingComesFromSysfsAndOpensNothing) {
    // The first argument asks for probing and the second for ports that are otherwise left out, as
    // --all does.
    const std::vector<PortInfo> ports = list_ports(false, false);
    EXPECT_EQ(find(ports, "ttyS1"), nullptr) << "no UART: left out without --all";
    const PortInfo* usb = find(ports, "ttyUSB0");
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->usb_id, "0403:6001");
    EXPECT_EQ(usb->serial, "A9XYZ12");
    EXPECT_EQ(usb->product, "FT232R USB UART");
    EXPECT_EQ(usb->manufacturer, "FTDI");
    EXPECT_EQ(usb->status, "not probed");
    EXPECT_EQ(usb->port, -1);
    EXPECT_EQ(usb->udev_rule,
              "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
              "ATTRS{serial}==\"A9XYZ12\", SYMLINK+=\"com1\", GROUP=\"dialout\", MODE=\"0660\"");
    const PortInfo* console = find(ports, "ttyS0");
    ASSERT_NE(console, nullptr);
    EXPECT_TRUE(console->console);
    EXPECT_EQ(console->status, "the system console: not probed");
    EXPECT_EQ(console->udev_rule, "") << "no rule hands the console to a group";
    EXPECT_NE(find(ports, "ttyACM0"), nullptr);
    // The temporary vector lives until the end of this statement, which is enough because the
    // pointer is only compared with null.
    EXPECT_NE(find(list_ports(false, true), "ttyS1"), nullptr) << "--all lists it";
    // Neither a byte sent nor a changed setting may show on any terminal, including those that
    // were listed.
    for (std::size_t i = 0; i < ptys_.size(); ++i) {
        EXPECT_EQ(received(*ptys_[i]), 0u) << i;
        EXPECT_TRUE(same_settings(slave_settings(*ptys_[i]), settings_[i])) << i;
    }
}

TEST_F(FakePorts, ProbingSparesTheConsoleAndDevicesInUseAndRestoresSettings) {
    // The adapter's line as another program left it: 9600 baud, canonical, echo.
    {
        const int fd = ::open(ptys_[2]->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        // Line editing, echo and a low speed make a recognisable state, so settings left behind by
        // the probe would differ from it.
        t.c_lflag |= ICANON | ECHO;
        cfsetspeed(&t, B9600);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
        ::close(fd);
        // Read back instead of copied from t, as the terminal may not take over every requested
        // value. Only this entry of the baseline changes.
        settings_[2] = slave_settings(*ptys_[2]);
    }
    // ttyACM0 is open in another process.
    int ready[2];
    // The pipe lets the child report that it has opened the device; listing before that could find
    // ttyACM0 free.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Only that one device open: not the others this process holds.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != ready[1]) ::close(fd);
        // Opened after the loop, which would otherwise have closed it too. The child then sleeps
        // until it is killed and never returns into the test framework.
        const int fd = ::open(ptys_[3]->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(fd >= 0 ? 0 : 1);
    }
    char c;
    // Blocks until the child's byte arrives.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    // Probes with all ports listed, while the holder is still alive; it may only be killed after
    // this call.
    const std::vector<PortInfo> ports = list_ports(true, true);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    const PortInfo* console = find(ports, "ttyS0");
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->status, "the system console: not probed");
    const PortInfo* no_uart = find(ports, "ttyS1");
    ASSERT_NE(no_uart, nullptr);
    EXPECT_EQ(no_uart->status, "no UART behind it: not probed");
    const PortInfo* busy = find(ports, "ttyACM0");
    ASSERT_NE(busy, nullptr);
    // rfind with position 0 tests for a prefix: the status has to begin with the holder's pid, and
    // whatever follows is free.
    EXPECT_EQ(busy->status.rfind("open in pid " + std::to_string(holder), 0), 0u) << busy->status;
    const PortInfo* usb = find(ports, "ttyUSB0");
    ASSERT_NE(usb, nullptr);
    // The terminal opens normally, but nobody reads and replies on the master side, so the probe
    // ends without an answer.
    EXPECT_EQ(usb->status, "opens, but no reader answers");

    EXPECT_EQ(received(*ptys_[0]), 0u) << "the console";
    EXPECT_EQ(received(*ptys_[1]), 0u) << "no UART";
    EXPECT_EQ(received(*ptys_[3]), 0u) << "in use";
    // The request is still waiting in the terminal, because nothing has read the master side until
    // now. It proves that the zero counts above come from skipping those ports, not from a probe
    // that sends nothing.
    EXPECT_GT(received(*ptys_[2]), 0u) << "the probed one got the version request";
    for (std::size_t i = 0; i < ptys_.size(); ++i)
        EXPECT_TRUE(same_settings(slave_settings(*ptys_[i]), settings_[i])) << i;
}

}  // namespace
}  // namespace pkm::tools
