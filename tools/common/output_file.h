// Writing an output file (a dump, a saved card) without ever replacing what
// is not a regular file:
//   - "-" is standard output, written directly;
//   - a symbolic link is followed, and its target is what gets replaced, in
//     the target's own folder (the link stays a link);
//   - a FIFO or a character device (/dev/null, a terminal) is opened and
//     written directly, but never a serial line (a UART, a USB-serial
//     adapter: known by sysfs, see serial_device.h), where the file would
//     go down the wire;
//   - a regular file, or a name that does not exist yet, is written to a new
//     file next to it (mode 0600: dumps hold keys), synced, renamed over the
//     name, and the folder is synced: afterwards the file is complete, or
//     the old one is untouched;
//   - anything else (a folder, a socket, a block device) is refused.
#ifndef PKM_TOOLS_COMMON_OUTPUT_FILE_H
#define PKM_TOOLS_COMMON_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace pkm::tools {

// Writes `len` bytes to `path` as above. False with *error ("cannot write
// PATH: reason") on failure.
bool write_output(const std::string& path, const uint8_t* data, std::size_t len,
                  std::string* error);

// Checks up front that write_output(path) can succeed, without writing or
// creating anything: the destination is of a kind that is written (see
// above) and its folder is there and writable (or, for a FIFO or a device,
// the device itself is). False with *error otherwise, also when it is the
// device of `port` (a reader's port, of whatever kind: a pseudo-terminal
// too), when that is given.
bool check_output(const std::string& path, std::string* error, const std::string& port = "");

}  // namespace pkm::tools

#endif
