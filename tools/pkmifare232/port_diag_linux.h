// Finding out why a port does not open, and which serial devices there are:
// Linux's view of them (sysfs, /proc/locks, /proc/<pid>/fd).
#ifndef PKM_TOOLS_PKMIFARE232_PORT_DIAG_LINUX_H
#define PKM_TOOLS_PKMIFARE232_PORT_DIAG_LINUX_H

#include <string>
#include <vector>

namespace pkm::tools {

// How port number n maps to a device, in words:
// "com1 is /tmp/x/com1 (PKMIFARE232_PORT_DIR)".
std::string describe_mapping(int n);

// The device port number n resolves to (the library's rule), "" for none.
std::string port_path(int n);

// Called after the library failed to open port n: opens the device again
// to learn the cause and returns a message naming it and what to do.
std::string diagnose_open_failure(int n);

// What is known about a device the caller may not open, for advice.
struct DeviceAccess {
    unsigned mode = 0;        // st_mode
    unsigned owner = 0;       // st_uid
    unsigned group = 0;       // st_gid
    std::string group_name;   // of `group`
    unsigned uid = 0;         // the caller's effective uid
    bool in_group = false;    // the caller is a member of `group`
    bool in_dialout = false;  // ... of group dialout
};

// What to do about "permission denied" on `device`, as sentences. Advice
// follows the bits that decide access: joining a group only helps when the
// group bits allow reading and writing, and group root is never one to join.
std::string permission_advice(const std::string& device, const DeviceAccess& access);

// The processes holding a lock on the file (st_dev major:minor, inode),
// from the text of /proc/locks; waiting requests are not holders.
std::vector<long> lock_holders(const std::string& proc_locks, unsigned dev_major,
                               unsigned dev_minor, unsigned long inode);

struct PortInfo {
    std::string path;             // as found (/dev/ttyUSB0, $DIR/com2)
    std::string target;           // where a symlink points, else empty
    int port = -1;                // the port number that reaches it, or -1
    std::string status;           // "not probed", "reader answers", "permission denied", ...
    bool reader = false;          // answered the version command
    std::string version;          // "01 02 03" when it did
    std::string latency_warning;  // USB-serial latency timer too high, else empty
    // From sysfs, for USB adapters:
    std::string usb_id;           // vendor:product, "0403:6001"
    std::string serial, product, manufacturer;
    bool console = false;         // the system console
    std::string udev_rule;        // a rule giving it a port number (its own, or a free one)
};

struct LatencyInfo {
    std::string device;  // ttyUSB0
    int ms = -1;
};

// Candidate devices, listed from sysfs without opening any: ttyS* with a
// UART behind them (all of them with `all`), ttyUSB*, ttyACM*; then
// /dev/com* and the comN entries of $PKMIFARE232_PORT_DIR. With `probe`,
// each is asked for its version through the shared library, opened by path
// as an application opens it (at most about 1 s per device that does not
// answer), unless it is the system console, a ttyS without a UART, or open
// in another process (the simulator program, which keeps its own line open,
// excepted); a probed device gets its line settings back once the library
// has closed it. The sysfs root is /sys and the device folder /dev unless
// PKMIFARE232_SYSFS_ROOT and PKMIFARE232_DEV_ROOT name others (for tests).
std::vector<PortInfo> list_ports(bool probe, bool all);

// Processes other than this one that hold `device`: its lock, or an open
// descriptor (only those of processes this one may look at); empty when
// none does. The simulator program is counted only `with_simulator`; with
// it, the lock holders alone are returned when there are any.
std::vector<long> device_users(const std::string& device, bool with_simulator);

// Latency timers of USB-serial adapters (FTDI and similar); the sysfs root
// is /sys unless PKMIFARE232_SYSFS_ROOT names another (for tests).
std::vector<LatencyInfo> usb_latency_timers();
// Adapters whose timer is this high may merge the acknowledgement and the
// reply, which the reader separates by just over 20 ms of silence.
constexpr int kLatencyWarnMs = 10;
std::string latency_advice(const LatencyInfo& info);

}  // namespace pkm::tools

#endif
