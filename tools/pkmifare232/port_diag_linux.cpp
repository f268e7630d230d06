#include "tools/pkmifare232/port_diag_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "tools/common/exit_guard.h"
#include "tools/common/serial_device.h"
#include "PkMifare232.h"
#include "platform/port_name.h"
#include "card/model/hex.h"
#include "tools/common/files.h"
#include "tools/common/udev_template.h"

namespace pkm::tools {

namespace {

using platform::OpenError;

std::string link_target(const std::string& path) {
    char buf[platform::kPortPathSize];
    const ssize_t len = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (len < 0) return {};
    return std::string(buf, static_cast<std::size_t>(len));
}

std::string canonical(const std::string& path) {
    char buf[platform::kPortPathSize];
    if (::realpath(path.c_str(), buf) == nullptr) return path;
    return buf;
}

std::string group_name(gid_t gid) {
    if (const group* g = ::getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

bool in_group(gid_t gid) {
    if (::getegid() == gid) return true;
    gid_t groups[256];
    const int n = ::getgroups(256, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] == gid) return true;
    return false;
}

bool parse_pid(const std::string& text, long* out) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = std::strtol(text.c_str(), nullptr, 10);
    return *out > 0;
}

std::string process_name(long pid) {
    std::string comm;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::getline(in, comm);
    return comm;
}

std::string describe_process(long pid) {
    const std::string comm = process_name(pid);
    return "pid " + std::to_string(pid) + (comm.empty() ? "" : " (" + comm + ")");
}

// The simulator program keeps the slave side of its pseudo-terminal open
// (so the line does not hang up between clients): it is never the program
// in the way.
constexpr const char* kSimulatorName = "pkmifare232-sim";

// Processes of ours (others' are not visible) other than this one that
// have `device` open; the simulator program left out unless asked for.
std::vector<long> opener_pids(const std::string& device, bool with_simulator) {
    const std::string want = canonical(device);
    std::vector<long> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const std::string self = std::to_string(::getpid());
    while (dirent* p = ::readdir(proc)) {
        const std::string pid = p->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        const std::string fd_dir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());
        if (!fds) continue;
        bool holds = false;
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            if (link_target(fd_dir + "/" + f->d_name) == want) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        const long n = std::strtol(pid.c_str(), nullptr, 10);
        if (!holds || (!with_simulator && process_name(n) == kSimulatorName)) continue;
        found.push_back(n);
    }
    ::closedir(proc);
    return found;
}

// Processes other than this one holding a lock on `device`.
std::vector<long> lock_pids(const std::string& device) {
    std::vector<long> found;
    struct stat st;
    if (::stat(device.c_str(), &st) != 0) return found;
    std::ifstream in("/proc/locks");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (long pid : lock_holders(text, major(st.st_dev), minor(st.st_dev),
                                 static_cast<unsigned long>(st.st_ino)))
        if (pid != ::getpid()) found.push_back(pid);
    return found;
}

std::string describe_processes(const std::vector<long>& pids) {
    std::string s;
    for (long pid : pids) s += (s.empty() ? "" : ", ") + describe_process(pid);
    return s;
}

std::string openers(const std::string& device) {
    return describe_processes(opener_pids(device, false));
}

// Who keeps `device` busy: the holder of its lock (what the library takes
// on open), else the processes that have it open.
std::string holders(const std::string& device) {
    const std::string locked = describe_processes(lock_pids(device));
    return locked.empty() ? openers(device) : locked;
}

std::string mode_text(unsigned mode) {
    std::string s = S_ISCHR(mode) ? "c" : S_ISBLK(mode) ? "b" : S_ISDIR(mode) ? "d" : "-";
    const char* letters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? letters[i] : '-';
    return s;
}

bool read_int_file(const std::string& path, int* out) {
    std::ifstream in(path);
    long v;
    if (!(in >> v)) return false;
    *out = static_cast<int>(v);
    return true;
}

std::vector<std::string> dir_entries(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > prefix.size())
                names.push_back(name);
        }
        ::closedir(d);
    }
    // Natural order: ttyS2 before ttyS10.
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    });
    return names;
}

// The library's account of the open that just failed.
std::string last_open_error() {
    char why[512];
    pkm_last_error(why, sizeof why);
    return why;
}

// The cause of a failed open, in the library's words for it (its
// pkm_last_error text); "" when none of them is there.
std::string open_failure_kind(const std::string& why) {
    if (why.find("does not exist") != std::string::npos) return "device gone";
    if (why.find("permission denied") != std::string::npos) return "permission denied";
    if (why.find("is held by another") != std::string::npos) return "in use by another program";
    if (why.find("is not a serial line") != std::string::npos) return "not a serial device";
    if (why.find("line settings") != std::string::npos) return "line settings cannot be applied";
    return "";
}

// The line's settings as found, to put back after a probe: a device that
// turns out not to be a reader (a modem, another program's line) should not
// keep the reader's. Read and written on a descriptor of the probe's own,
// which takes no lock, so the library's exclusive open still gets the
// device; the probe only runs on devices no other process has open.
class SavedLine {
public:
    explicit SavedLine(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0 && ::tcgetattr(fd_, &saved_) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) guard_port_fd(fd_, &saved_);  // also should a signal end the tool
    }
    ~SavedLine() {
        if (fd_ < 0) return;
        ::tcsetattr(fd_, TCSANOW, &saved_);
        unguard_port();
        ::close(fd_);
    }
    // The library did not get the device: whoever holds it owns its
    // settings now, and they are left alone.
    void forget() {
        if (fd_ < 0) return;
        unguard_port();
        ::close(fd_);
        fd_ = -1;
    }
    SavedLine(const SavedLine&) = delete;
    SavedLine& operator=(const SavedLine&) = delete;

private:
    int fd_;
    termios saved_{};
};

// Asks the device for the reader's version through the library, opened as
// an application opens it (its exclusive open, line settings, exchange and
// timing), and puts the line settings back afterwards.
void probe(PortInfo* info) {
    SavedLine saved(info->path);
    pkm_reader* reader = nullptr;
    if (pkm_open(info->path.c_str(), &reader) != PKM_RESULT_OK) {
        saved.forget();
        const std::string kind = open_failure_kind(last_open_error());
        info->status = kind.empty() ? "cannot open" : kind;
        return;
    }
    uint8_t version[PKM_VERSION_SIZE] = {};
    const uint8_t result = pkm_getdvver(reader, version);
    pkm_close(reader);
    pkm_free(reader);
    switch (result) {
        case PKM_RESULT_OK:
            info->reader = true;
            info->version = card::hex(version, PKM_VERSION_SIZE);
            info->status = "reader answers, version " + info->version;
            return;
        case PKM_RESULT_REFUSED:  // a wrong acknowledgement, or a reply not understood
            info->status = "opens, answer not understood";
            return;
        default:  // silence, or an acknowledgement of the wrong length
            info->status = "opens, but no reader answers";
            return;
    }
}

std::string dev_root() {
    const char* root = std::getenv("PKMIFARE232_DEV_ROOT");
    return root && *root ? root : "/dev";
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What sysfs says of a tty, found by its kernel name (ttyUSB0).
struct TtyFacts {
    bool known = false;
    bool no_uart = false;  // a ttyS whose UART type is 0: nothing behind it
    bool console = false;
    std::string usb_id, serial, product, manufacturer;
};

std::set<std::string> console_names() {
    std::set<std::string> names;
    std::istringstream in(first_line(sysfs_root() + "/class/tty/console/active"));
    for (std::string n; in >> n;) names.insert(n);
    return names;
}

TtyFacts tty_facts(const std::string& name, const std::set<std::string>& consoles) {
    TtyFacts f;
    const std::string dir = sysfs_root() + "/class/tty/" + name;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return f;
    f.known = true;
    f.console = consoles.count(name) != 0;
    int type = -1;
    if (name.compare(0, 4, "ttyS") == 0 && read_int_file(dir + "/type", &type) && type == 0)
        f.no_uart = true;
    // The USB device is an ancestor of the tty's device with idVendor.
    char real[PATH_MAX];
    if (::realpath((dir + "/device").c_str(), real) == nullptr) return f;
    std::string at = real;
    const std::string root = canonical(sysfs_root());
    for (int up = 0; up < 8 && at.size() > root.size(); ++up) {
        const std::string vendor = first_line(at + "/idVendor");
        if (!vendor.empty()) {
            f.usb_id = vendor + ":" + first_line(at + "/idProduct");
            f.serial = first_line(at + "/serial");
            f.product = first_line(at + "/product");
            f.manufacturer = first_line(at + "/manufacturer");
            break;
        }
        at = at.substr(0, at.rfind('/'));
    }
    return f;
}

// A value a udev rule may quote as it stands: a device's serial number or
// name comes from the device, and a quote or backslash in it would change
// what the rule does.
bool udev_value_ok(const std::string& v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
}

// The packaged template's rule for this kind of port (its lines are
// commented out there), filled in.
std::string udev_line(const PortInfo& p, const std::string& kernel_name, int number) {
    const std::size_t colon = p.usb_id.find(':');
    const bool usb = colon != std::string::npos && udev_value_ok(p.usb_id);
    const bool serial = usb && udev_value_ok(p.serial);
    if (!usb && !udev_value_ok(kernel_name)) return {};
    std::istringstream in(kUdevTemplate);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 13, "# SUBSYSTEM==") != 0) continue;
        const bool by_kernel = line.find("@KERNEL@") != std::string::npos;
        const bool by_serial = line.find("@SERIAL@") != std::string::npos;
        if (usb ? by_kernel || by_serial != serial : !by_kernel) continue;
        line.erase(0, 2);
        const std::pair<const char*, std::string> values[] = {
            {"@VENDOR@", usb ? p.usb_id.substr(0, colon) : ""},
            {"@PRODUCT@", usb ? p.usb_id.substr(colon + 1) : ""},
            {"@SERIAL@", p.serial},
            {"@KERNEL@", kernel_name},
            {"@NUMBER@", std::to_string(number)}};
        for (const auto& [key, value] : values)
            for (std::size_t at; (at = line.find(key)) != std::string::npos;)
                line.replace(at, std::strlen(key), value);
        return line;
    }
    return {};
}

}  // namespace

std::string port_path(int n) {
    char buf[platform::kPortPathSize];
    if (!platform::resolve_port(n, buf, sizeof buf)) return {};
    return buf;
}

std::string permission_advice(const std::string& device, const DeviceAccess& a) {
    const std::string name = device.substr(device.rfind('/') + 1);
    const std::string facts = "It is " + mode_text(a.mode) + ", group '" + a.group_name + "'";
    const std::string rule =
        "Install a udev rule that gives it to group dialout, such as "
        "KERNEL==\"" +
        name +
        "\", GROUP=\"dialout\", MODE=\"0660\" in "
        "/etc/udev/rules.d/50-pkmifare232.rules (then 'sudo udevadm "
        "trigger')";
    const std::string join_dialout =
        a.in_dialout ? ""
                     : ", and join that group: 'sudo usermod -aG dialout $USER', then log in "
                       "again";
    const std::string other_cause =
        ": the mode allows this session, so an ACL or a security module (SELinux, AppArmor) "
        "denies it; see 'getfacl " +
        device + "' and the system log.";
    // The kernel takes the owner's bits for the owner, else the group's for
    // a member, so only the bits of the class that applies can help.
    if (a.uid == a.owner) {
        if ((a.mode & 0600) != 0600)
            return facts + ", owned by you without read and write for its owner: 'chmod u+rw " +
                   device + "'.";
        return facts + ", owned by you" + other_cause;
    }
    if ((a.mode & 060) != 060)
        return facts +
               ": its group may not read and write it, so joining a group does not "
               "help. " +
               rule + join_dialout +
               "; or, until the device is created again, 'sudo chgrp dialout " + device +
               " && sudo chmod 0660 " + device + "'.";
    if (a.group == 0)
        return facts + ": root's group is not one to join. " + rule + join_dialout + ".";
    if (!a.in_group)
        return facts + ", which this session is not in: run 'sudo usermod -aG " + a.group_name +
               " $USER' and log in again.";
    return facts + ", which this session is in" + other_cause;
}

std::vector<long> lock_holders(const std::string& proc_locks, unsigned dev_major,
                               unsigned dev_minor, unsigned long inode) {
    // "1: FLOCK  ADVISORY  WRITE 2167 00:1b:3 0 EOF"; a waiting request has
    // "->" after the number.
    std::vector<long> pids;
    std::istringstream lines(proc_locks);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, type, kind, access, pid_text, file;
        fields >> id >> type;
        if (type == "->") continue;
        fields >> kind >> access >> pid_text >> file;
        unsigned maj = 0, min = 0;
        unsigned long ino = 0;
        char tail = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%lu%c", &maj, &min, &ino, &tail) != 3) continue;
        if (maj != dev_major || min != dev_minor || ino != inode) continue;
        long pid = 0;
        if (!parse_pid(pid_text, &pid)) continue;
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    return pids;
}

std::string describe_mapping(int n) {
    const std::string name = "com" + std::to_string(n);
    char buf[platform::kPortPathSize];
    platform::PortRule rule;
    if (!platform::resolve_port(n, buf, sizeof buf, &rule)) return name + " maps to no device";
    const std::string path = buf;
    // The library's own rule said which applies; these are its words.
    std::string how;
    switch (rule) {
        case platform::PortRule::kPortDir:
            how = "PKMIFARE232_PORT_DIR is set";
            break;
        case platform::PortRule::kDevCom:
            how = "a /dev/" + name + " link exists";
            break;
        default:
            how = "PKMIFARE232_PORT_DIR is not set and there is no /dev/" + name;
            break;
    }
    std::string s = name + " is " + path + " (" + how + ")";
    const std::string target = link_target(path);
    if (!target.empty()) s += ", a link to " + target;
    return s;
}

std::string diagnose_open_failure(int n) {
    const std::string name = "com" + std::to_string(n);
    const std::string path = port_path(n);
    if (path.empty()) return "port " + std::to_string(n) + " maps to no device";
    const std::string mapping = describe_mapping(n);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
        return "no such device: " + mapping +
               ", which does not exist (was the simulator stopped "
               "or the adapter unplugged?)";

    // The library tries again, on the device it names, and says why not.
    std::string kind;
    {
        SavedLine saved(path);
        pkm_reader* reader = nullptr;
        if (pkm_open(path.c_str(), &reader) == PKM_RESULT_OK) {
            pkm_close(reader);
            pkm_free(reader);
            return "the port could not be opened at first but opens now (" + mapping + "); try again";
        }
        saved.forget();
        kind = open_failure_kind(last_open_error());
    }
    if (kind == "line settings cannot be applied")
        return "cannot apply 19200 8N1 line settings to " + path + " (" + mapping + ")";
    switch (kind == "device gone"                 ? OpenError::kNoDevice
            : kind == "permission denied"         ? OpenError::kPermission
            : kind == "in use by another program" ? OpenError::kBusy
            : kind == "not a serial device"       ? OpenError::kNotSerial
                                                  : OpenError::kOther) {
        case OpenError::kNoDevice: {
            // The folder that should hold the port may be what is missing.
            const std::size_t slash = path.find_last_of('/');
            const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
            if (const char* dir = std::getenv("PKMIFARE232_PORT_DIR");
                dir && *dir && !folder.empty() && ::stat(folder.c_str(), &st) != 0)
                return "no such folder: " + folder + " (PKMIFARE232_PORT_DIR), which should hold " +
                       name + "; is the simulator running, or is the variable out of date?";
            std::string s = "no such device: " + mapping + ".";
            if (path.compare(0, 9, "/dev/ttyS") == 0)
                s += " A reader on a USB-serial adapter is /dev/ttyUSB<k> or /dev/ttyACM<k>: give "
                     "it a "
                     "number with a udev symlink /dev/comN or a folder in PKMIFARE232_PORT_DIR; "
                     "'pkmifare232 ports' lists the devices.";
            return s;
        }
        case OpenError::kPermission: {
            const std::string real = canonical(path);
            std::string s = "permission denied on " + real + " (" + mapping + ").";
            struct stat dev;
            if (::stat(path.c_str(), &dev) == 0) {
                DeviceAccess access;
                access.mode = dev.st_mode;
                access.owner = dev.st_uid;
                access.group = dev.st_gid;
                access.group_name = group_name(dev.st_gid);
                access.uid = ::geteuid();
                access.in_group = in_group(dev.st_gid);
                if (const group* g = ::getgrnam("dialout")) access.in_dialout = in_group(g->gr_gid);
                s += " " + permission_advice(real, access);
            }
            return s;
        }
        case OpenError::kBusy: {
            std::string s = canonical(path) + " is held by another program (" + mapping + ")";
            const std::string who = holders(path);
            s += who.empty() ? "; 'fuser -v " + canonical(path) + "' shows which" : ": " + who;
            return s + ". Close it and try again.";
        }
        case OpenError::kNotSerial:
            return path + " is not a serial device: it has no line settings (" + mapping + ")";
        default: {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const int e = errno;
            if (fd >= 0) ::close(fd);
            std::string s = "cannot open " + path + " (" + mapping + ")";
            if (fd < 0) s += std::string(": ") + std::strerror(e);
            if (fd < 0 && e == EIO) s += " (a serial port with no UART behind it?)";
            return s;
        }
    }
}

std::vector<LatencyInfo> usb_latency_timers() {
    std::vector<LatencyInfo> out;
    const std::string base = sysfs_root() + "/bus/usb-serial/devices";
    for (const std::string& dev : dir_entries(base, "tty")) {
        LatencyInfo info;
        info.device = dev;
        if (read_int_file(base + "/" + dev + "/latency_timer", &info.ms)) out.push_back(info);
    }
    return out;
}

std::string latency_advice(const LatencyInfo& info) {
    const std::string file = "/sys/bus/usb-serial/devices/" + info.device + "/latency_timer";
    return info.device + ": USB latency timer is " + std::to_string(info.ms) +
           " ms, close to the 20 ms of silence that separates the reader's acknowledgement from "
           "its reply; the two may arrive merged. Lower it now with 'echo 1 | sudo tee " +
           file +
           "', or for good with a udev rule: ACTION==\"add\", SUBSYSTEM==\"usb-serial\", "
           "DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"";
}

std::vector<long> device_users(const std::string& device, bool with_simulator) {
    std::vector<long> pids = lock_pids(device);
    // A lock holder is enough to know, and finding it is cheap: the scan of
    // every process's descriptors is left for when there is none.
    if (!pids.empty() && with_simulator) return pids;
    for (long pid : opener_pids(device, with_simulator))
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    if (!with_simulator)
        pids.erase(std::remove_if(pids.begin(), pids.end(),
                                  [](long pid) { return process_name(pid) == kSimulatorName; }),
                   pids.end());
    return pids;
}

namespace {

// The candidate devices, from sysfs (nothing is opened), then the
// port-number links: /dev/comN and the folder's comN entries. `kernel_names`
// gets each tty's name in sysfs by its device path.
std::vector<std::string> candidate_paths(bool all, const std::set<std::string>& consoles,
                                         std::map<std::string, std::string>* kernel_names) {
    const std::string sys = sysfs_root(), dev = dev_root();
    std::vector<std::string> paths;
    for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"})
        for (const std::string& name : dir_entries(sys + "/class/tty", prefix)) {
            if (!all && tty_facts(name, consoles).no_uart) continue;
            paths.push_back(dev + "/" + name);
            (*kernel_names)[paths.back()] = name;
        }
    for (const std::string& name : dir_entries(dev, "com")) paths.push_back(dev + "/" + name);
    if (const char* dir = std::getenv("PKMIFARE232_PORT_DIR"); dir && *dir)
        for (const std::string& name : dir_entries(dir, "com"))
            paths.push_back(std::string(dir) + "/" + name);
    return paths;
}

// Where a path leads: the device, or for a link that points nowhere its
// target.
std::string resolved(const std::string& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) != nullptr) return std::string(buf);
    const std::string t = link_target(p);
    return !t.empty() && t[0] == '/' ? t : p;
}

// Which port number reaches which device.
std::map<std::string, int> port_numbers() {
    std::map<std::string, int> number_of;
    for (int n = 256; n >= 0; --n) {
        const std::string p = port_path(n);
        if (!p.empty()) number_of[resolved(p)] = n;
    }
    return number_of;
}

// Numbers a udev rule may not take: those whose com<N> exists, and those
// that reach a ttyS with a UART behind it without one.
std::set<int> taken_numbers(const std::set<std::string>& consoles) {
    std::set<int> taken;
    for (int n = 1; n <= 256; ++n) {
        const std::string p = port_path(n);
        struct stat st;
        if (p.empty() || ::lstat(p.c_str(), &st) != 0) continue;
        const std::string name = base_name(p);
        if (name.compare(0, 4, "ttyS") == 0) {
            const TtyFacts facts = tty_facts(name, consoles);
            if (!facts.known || facts.no_uart) continue;
        }
        taken.insert(n);
    }
    return taken;
}

// The tty name to tell about: a link to a device is told about as that
// device.
std::string kernel_name_of(const std::string& path, const std::string& real,
                           const std::map<std::string, std::string>& kernel_names) {
    if (auto it = kernel_names.find(path); it != kernel_names.end()) return it->second;
    if (auto it = kernel_names.find(dev_root() + "/" + base_name(real)); it != kernel_names.end())
        return it->second;
    if (real.compare(0, 5, "/dev/") == 0) return base_name(real);
    return {};
}

// Why a device is not probed, or "" when it is to be.
std::string probe_skipped(const PortInfo& info, const TtyFacts& facts, bool do_probe, bool exists) {
    if (facts.console) return "the system console: not probed";
    if (!do_probe) return exists ? "not probed" : "no device node";
    if (facts.no_uart) return "no UART behind it: not probed";
    if (!exists) return info.target.empty() ? "no device node" : "link to a device that does not exist";
    if (const std::vector<long> users = device_users(info.path, false); !users.empty())
        return "open in " + describe_processes(users) + ": not probed";
    return "";
}

}  // namespace

std::vector<PortInfo> list_ports(bool do_probe, bool all) {
    const std::set<std::string> consoles = console_names();
    std::map<std::string, std::string> kernel_names;  // device path -> its name in sysfs
    const std::vector<std::string> paths = candidate_paths(all, consoles, &kernel_names);
    const std::map<std::string, int> number_of = port_numbers();
    std::set<int> taken = taken_numbers(consoles);
    std::map<std::string, std::string> latency;
    for (const LatencyInfo& l : usb_latency_timers())
        if (l.ms >= kLatencyWarnMs) latency[dev_root() + "/" + l.device] = latency_advice(l);

    std::vector<PortInfo> out;
    std::map<std::string, std::size_t> probed;  // a device reached by two names is asked once
    out.reserve(paths.size());
    int next_free = 1;
    for (const std::string& path : paths) {
        PortInfo info;
        info.path = path;
        info.target = link_target(path);
        const std::string real = resolved(path);
        const std::string kernel_name = kernel_name_of(path, real, kernel_names);
        const TtyFacts facts = kernel_name.empty() ? TtyFacts{} : tty_facts(kernel_name, consoles);
        info.usb_id = facts.usb_id;
        info.serial = facts.serial;
        info.product = facts.product;
        info.manufacturer = facts.manufacturer;
        info.console = facts.console;
        if (auto it = number_of.find(real); it != number_of.end()) info.port = it->second;
        if (auto it = latency.find(real); it != latency.end()) info.latency_warning = it->second;
        // The console is nobody's reader port: no rule hands it to a group.
        if (facts.known && !facts.console) {
            int number = info.port;
            if (number < 0) {
                while (taken.count(next_free)) ++next_free;
                number = next_free;
                taken.insert(number);
            }
            info.udev_rule = udev_line(info, kernel_name, number);
        }
        struct stat st;
        const bool exists = ::stat(path.c_str(), &st) == 0;
        if (auto it = probed.find(real); it != probed.end()) {
            info.status = out[it->second].status;
            info.reader = out[it->second].reader;
            info.version = out[it->second].version;
        } else if (std::string skipped = probe_skipped(info, facts, do_probe, exists); !skipped.empty()) {
            info.status = std::move(skipped);
        } else {
            probe(&info);
        }
        if (do_probe && probed.find(real) == probed.end()) probed[real] = out.size();
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace pkm::tools
