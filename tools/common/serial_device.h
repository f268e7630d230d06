// What a device node is, judged by stat and sysfs without opening it: a
// serial line, the system console. Opening a tty can block, reset a modem
// line or pull a reader out of its state, so nothing here opens one.
#ifndef PKM_TOOLS_COMMON_SERIAL_DEVICE_H
#define PKM_TOOLS_COMMON_SERIAL_DEVICE_H

#include <sys/types.h>

#include <string>

namespace pkm::tools {

// /sys, unless PKMIFARE232_SYSFS_ROOT names another (for tests).
std::string sysfs_root();

// Whether the character device `rdev` is a serial line with hardware
// behind it (a UART, a USB-serial adapter, a modem), by
// <sysfs>/dev/char/MAJOR:MINOR: a tty with a device. *name is its kernel
// name (ttyUSB0). Virtual consoles and pseudo-terminals are not.
bool serial_line(dev_t rdev, std::string* name);

// Whether `rdev` is the system console: a tty of
// <sysfs>/class/tty/console/active, or the console device itself, found by
// the MAJOR:MINOR in its sysfs "dev" file. *name is its kernel name.
bool system_console(dev_t rdev, std::string* name);

}  // namespace pkm::tools

#endif
