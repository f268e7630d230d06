#include "tools/common/serial_device.h"

#include "tools/common/files.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pkm::tools {

namespace {

std::string numbers(dev_t rdev) {
    return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string sysfs_root() {
    const char* root = std::getenv("PKMIFARE232_SYSFS_ROOT");
    return root && *root ? root : "/sys";
}

bool serial_line(dev_t rdev, std::string* name) {
    // .../devices/platform/serial8250/tty/ttyS0: a tty (its folder's
    // parent is "tty") with the hardware it drives as "device".
    char real[PATH_MAX];
    if (::realpath((sysfs_root() + "/dev/char/" + numbers(rdev)).c_str(), real) == nullptr)
        return false;
    const std::string at = real;
    const std::size_t slash = at.rfind('/');
    // The four characters before the last slash must be "/tty", as in .../tty/ttyS0; slash < 4
    // keeps slash - 4 from wrapping.
    if (slash == std::string::npos || slash < 4 || at.compare(slash - 4, 4, "/tty") != 0)
        return false;
    if (!exists(at + "/device")) return false;
    *name = at.substr(slash + 1);
    return true;
}

bool system_console(dev_t rdev, std::string* name) {
    const std::string ttys = sysfs_root() + "/class/tty/";
    std::istringstream active(first_line(ttys + "console/active"));
    const std::string want = numbers(rdev);
    std::string n = "console";  // /dev/console itself, whichever tty it is
    // Tests "console" before any name from the active list, so an empty or missing list still
    // gives one lookup.
    do {
        if (first_line(ttys + n + "/dev") == want) {
            *name = n;
            return true;
        }
    } while (active >> n);
    return false;
}

}  // namespace pkm::tools
