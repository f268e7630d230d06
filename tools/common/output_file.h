// Writing an output file (a dump, a saved card, a key file) without ever
// replacing what is not a regular file, nor writing where a card file would
// leave the machine. Every output of a program goes through here, and what
// is refused is decided in one place for all of them:
//   - "-" is standard output, written directly;
//   - a symbolic link is followed, and its target is what gets written, in
//     the target's own folder (the link stays a link);
//   - the reader's own port (set_reader_port: whatever device that is, a
//     pseudo-terminal too) and every serial line (a UART, a USB-serial
//     adapter: known by sysfs, see serial_device.h) are refused, since the
//     file would go down the wire, keys and all;
//   - a FIFO or another character device (/dev/null, a terminal) is opened
//     and written directly;
//   - a regular file, or a name that does not exist yet, is written to a new
//     file next to it (mode 0600: dumps hold keys), synced, renamed over the
//     name, and the folder is synced: afterwards the file is complete, or
//     the old one is untouched. That new file is named NAME.tmp.PID.START.X
//     (the writer's process id and start time, and a unique part); a writer
//     killed outright (SIGKILL, a crash) leaves it behind, and the next
//     write of NAME removes every such file of a writer that is gone;
//   - an existing regular file with several hard links, or of another owner,
//     is refused: replacing it would part it from its other names, or give
//     it to the user who runs the tool. With set_in_place(true) (--in-place)
//     it is written in place instead, keeping its links, owner and mode;
//     an in-place write that is interrupted leaves the file cut short;
//   - anything else (a folder, a socket, a block device) is refused.
#ifndef PKM_TOOLS_COMMON_OUTPUT_FILE_H
#define PKM_TOOLS_COMMON_OUTPUT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace pkm::tools {

// The device of the reader's own port ("" for none): no output goes there.
// Set once, as soon as the program knows its port.
void set_reader_port(const std::string& device);
// Whether an existing regular file is written in place (--in-place) rather
// than replaced by a new one.
void set_in_place(bool in_place);

// Writes `len` bytes to `path` as above. False with *error ("cannot write
// PATH: reason") on failure.
bool write_output(const std::string& path, const uint8_t* data, std::size_t len,
                  std::string* error);

// Checks up front that write_output(path) can succeed, without writing or
// creating anything: the destination is one that is written (see above)
// and its folder is there and writable (or, for a FIFO, a device or a file
// written in place, the destination itself is). False with *error
// otherwise.
bool check_output(const std::string& path, std::string* error);

// The pieces of a replacing write, for tests of what a killed writer
// leaves: creates the new file for `real` (a path whose links are
// followed) under this process's temporary name, *name set; -1 on failure.
int create_temporary(const std::string& real, std::string* name);
// Removes the temporaries of `real` (named as create_temporary names them,
// regular files of this user with one link) whose writer is gone; how many.
int remove_stale_temporaries(const std::string& real);

}  // namespace pkm::tools

#endif
