/*
 * Writes a finished buffer to standard output, to a device or FIFO in place, or to a file by way
 * of a temporary one and a rename. Both entry points first resolve the path to its real name and
 * kind, then switch on that kind, so the early check and the later write follow the same
 * classification. write_output resolves again for itself, as the destination may have changed
 * since check_output ran. Only check_output compares the destination with the reader's port, so a
 * caller that has a port must run it first.
 */
#include "tools/common/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/common/serial_device.h"

namespace pkm::tools {
namespace {

// The part before the last slash: "a/b.bin" gives "a", "b.bin" gives "." and "/b.bin" gives "/".
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Follows symbolic links (also dangling ones, whose target is then
// created) to the name that is really written. False on a loop.
bool follow_links(const std::string& path, std::string* out) {
    std::string p = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        // A failed lstat also ends the walk successfully; that is how a new name, or the missing
        // target of a dangling link, comes back to be created.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *out = p;
            return true;
        }
        char buf[PATH_MAX];
        // readlink adds no terminating zero, so the string below is built from the returned
        // length.
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
        if (n < 0) return false;
        const std::string target(buf, static_cast<std::size_t>(n));
        // A relative target counts from the link's own folder, not the working directory:
        // "out/latest" pointing to "b.bin" becomes "out/b.bin".
        p = target[0] == '/' ? target : folder_of(p) + "/" + target;
    }
    errno = ELOOP;
    return false;
}

// Loops because write may take fewer bytes than offered. On false, errno is still that of the
// failed write, and the callers report it.
bool write_all(int fd, const uint8_t* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t w = ::write(fd, data + done, len - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

std::string failure(const std::string& path, int err) {
    return "cannot write " + path + ": " + std::strerror(err);
}

enum class Kind { kNew, kRegular, kDirect, kRefused };

// Leaves *st unfilled for kNew, so refused_what may be given it only after kRefused. The serial
// test must precede the kDirect one, because a serial line is a character device too.
Kind kind_of(const std::string& real, struct stat* st) {
    if (::stat(real.c_str(), st) != 0) return Kind::kNew;
    if (S_ISREG(st->st_mode)) return Kind::kRegular;
    std::string line;
    if (S_ISCHR(st->st_mode) && serial_line(st->st_rdev, &line)) return Kind::kRefused;
    if (S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode)) return Kind::kDirect;
    return Kind::kRefused;
}

// Where `path` leads (its links followed) and what is there. False with
// *error when a link cannot be followed.
bool resolve_output(const std::string& path, std::string* real, struct stat* st, Kind* kind,
                    std::string* error) {
    if (!follow_links(path, real)) {
        *error = failure(path, errno);
        return false;
    }
    *kind = kind_of(*real, st);
    return true;
}

std::string refused_what(const struct stat& st) {
    std::string line;
    if (S_ISCHR(st.st_mode) && serial_line(st.st_rdev, &line))
        return "it is the serial line " + line +
               ", and a card file written there would go down the line (keys and all)";
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (S_ISBLK(st.st_mode)) return "it is a block device, which is never overwritten";
    if (S_ISSOCK(st.st_mode)) return "it is a socket";
    return "it is not a regular file";
}

bool write_replacing(const std::string& shown, const std::string& real, const uint8_t* data,
                     std::size_t len, std::string* error) {
    const std::string folder = folder_of(real);
    // Made in the target's own folder because rename cannot cross file systems.
    std::string tmpl = real + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot create a file next to " + real + ": " + std::strerror(errno);
        return false;
    }
    // Synced before the rename, so the name does not come to point at data that is not yet on
    // disk.
    bool ok = write_all(fd, data, len) && ::fsync(fd) == 0;
    // Kept at once, since close and unlink can overwrite errno before the message is made.
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && std::rename(name.data(), real.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(name.data());
        *error = failure(shown, err);
        return false;
    }
    // The rename is durable only once the folder is on disk too.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

bool write_output(const std::string& path, const uint8_t* data, std::size_t len,
                  std::string* error) {
    if (path == "-") {
        if (!write_all(STDOUT_FILENO, data, len)) {
            *error = failure("standard output", errno);
            return false;
        }
        return true;
    }
    std::string real;
    struct stat st;
    Kind kind;
    if (!resolve_output(path, &real, &st, &kind, error)) return false;
    switch (kind) {
        case Kind::kNew:
        case Kind::kRegular:
            return write_replacing(path, real, data, len, error);
        case Kind::kDirect: {
            // No O_CREAT: the destination was found to exist. O_NOCTTY keeps a terminal from
            // becoming the process's controlling one. For a FIFO, the open waits until there is a
            // reader.
            const int fd = ::open(real.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                *error = failure(path, errno);
                return false;
            }
            const bool ok = write_all(fd, data, len);
            const int err = errno;
            ::close(fd);
            if (!ok) *error = failure(path, err);
            return ok;
        }
        case Kind::kRefused:
            break;
    }
    *error = "cannot write " + path + ": " + refused_what(st);
    return false;
}

bool check_output(const std::string& path, std::string* error, const std::string& port) {
    if (path == "-") return true;
    std::string real;
    struct stat st;
    Kind kind;
    if (!resolve_output(path, &real, &st, &kind, error)) return false;
    struct stat line;
    // Compares device numbers rather than paths, so another name for the same device is recognised
    // as well.
    if (kind == Kind::kDirect && S_ISCHR(st.st_mode) && !port.empty() &&
        ::stat(port.c_str(), &line) == 0 && S_ISCHR(line.st_mode) && line.st_rdev == st.st_rdev) {
        *error = "cannot write " + path + ": it is the reader's own port (" + port +
                 "), and a card file written there would go down the line (keys and all)";
        return false;
    }
    switch (kind) {
        case Kind::kDirect:
            if (::access(real.c_str(), W_OK) != 0) {
                *error = failure(path, errno);
                return false;
            }
            return true;
        case Kind::kNew:
        case Kind::kRegular: {
            const std::string folder = folder_of(real);
            struct stat dir;
            if (::stat(folder.c_str(), &dir) != 0) {
                *error = "cannot write " + path + ": no folder " + folder + " (" +
                         std::strerror(errno) + ")";
                return false;
            }
            if (!S_ISDIR(dir.st_mode)) {
                *error = "cannot write " + path + ": " + folder + " is not a folder";
                return false;
            }
            // Creating the temporary file and renaming it need write and search permission on the
            // folder. The old file's own mode is not consulted: a read-only file in a writable
            // folder can be replaced.
            if (::access(folder.c_str(), W_OK | X_OK) != 0) {
                *error = "cannot write " + path + ": folder " + folder + ": " +
                         std::strerror(errno);
                return false;
            }
            return true;
        }
        case Kind::kRefused:
            break;
    }
    *error = "cannot write " + path + ": " + refused_what(st);
    return false;
}

}  // namespace pkm::tools
