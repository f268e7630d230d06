#include "tools/common/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/common/exit_guard.h"
#include "tools/common/serial_device.h"

namespace pkm::tools {
namespace {

std::string g_reader_port;
bool g_in_place = false;

// The part before the last slash: "a/b.bin" gives "a", "b.bin" gives "." and "/b.bin" gives "/".
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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

// ---- who wrote a temporary ----

// A process's state and start time (clock ticks since boot), from
// /proc/PID/stat. False where there is no such process (or no /proc).
bool process_start(pid_t pid, char* state, unsigned long long* start) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // "PID (COMM) STATE PPID ...": COMM may hold spaces and parentheses,
    // so the fields are counted from its last ')'. The start is field 22.
    const char* p = std::strrchr(buf, ')');
    if (!p) return false;
    int field = 2;
    for (const char* at = p + 1; *at;) {
        while (*at == ' ') ++at;
        if (!*at) break;
        ++field;
        if (field == 3) *state = *at;
        if (field == 22) {
            *start = std::strtoull(at, nullptr, 10);
            return true;
        }
        while (*at && *at != ' ') ++at;
    }
    return false;
}

unsigned long long own_start() {
    static const unsigned long long start = [] {
        char state;
        unsigned long long s = 0;
        return process_start(::getpid(), &state, &s) ? s : 0ull;
    }();
    return start;
}

// Whether the writer `pid`, started at `start` (0: not known), has ended: no
// process of that id, one that is only a zombie, or another process that
// got the id later (it started at another time).
bool writer_gone(pid_t pid, unsigned long long start) {
    if (pid <= 0) return false;
    if (start != 0 && own_start() != 0) {
        char state = '?';
        unsigned long long now = 0;
        if (!process_start(pid, &state, &now)) return true;
        return now != start || state == 'Z' || state == 'X';
    }
    // No /proc: only a process id that is free now is known to be gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool digits(const char* s, std::size_t n, unsigned long long* value) {
    if (n == 0 || n > 20) return false;
    unsigned long long v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    *value = v;
    return true;
}

// Whether `name` is a temporary of the file named `base` ("BASE.tmp.PID.
// START.XXXXXX", XXXXXX as mkstemp makes it), and of which writer.
bool temporary_of(const char* name, const std::string& base, pid_t* pid,
                  unsigned long long* start) {
    const std::string prefix = base + ".tmp.";
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
    const char* rest = name + prefix.size();
    const char* dot1 = std::strchr(rest, '.');
    if (!dot1) return false;
    const char* dot2 = std::strchr(dot1 + 1, '.');
    if (!dot2) return false;
    unsigned long long p, s;
    if (!digits(rest, static_cast<std::size_t>(dot1 - rest), &p) ||
        !digits(dot1 + 1, static_cast<std::size_t>(dot2 - dot1 - 1), &s) || p == 0 ||
        p > static_cast<unsigned long long>(INT_MAX))
        return false;
    const char* unique = dot2 + 1;
    if (std::strlen(unique) != 6) return false;
    for (const char* c = unique; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')))
            return false;
    *pid = static_cast<pid_t>(p);
    *start = s;
    return true;
}

// ---- what a destination is, decided once for every output ----

enum class Kind { kNew, kReplace, kInPlace, kDirect, kRefused };

struct Target {
    std::string real;  // the links followed
    struct stat st {};
    Kind kind = Kind::kNew;
    std::string refusal;  // why, for kRefused
};

std::string user_name(uid_t uid) {
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return pw.pw_name;
    return "uid " + std::to_string(uid);
}

bool reader_port(const struct stat& st) {
    struct stat line;
    return !g_reader_port.empty() && S_ISCHR(st.st_mode) &&
           ::stat(g_reader_port.c_str(), &line) == 0 && S_ISCHR(line.st_mode) &&
           line.st_rdev == st.st_rdev;
}

// Where `path` leads and whether, and how, it is written. False with
// *error when a link cannot be followed.
bool resolve_output(const std::string& path, Target* t, std::string* error) {
    if (!follow_links(path, &t->real)) {
        *error = failure(path, errno);
        return false;
    }
    struct stat& st = t->st;
    t->kind = Kind::kRefused;
    std::string line;
    if (::stat(t->real.c_str(), &st) != 0) {
        t->kind = Kind::kNew;
    } else if (reader_port(st)) {
        t->refusal = "it is the reader's own port (" + g_reader_port +
                     "), and a card file written there would go down the line (keys and all)";
    } else if (S_ISCHR(st.st_mode) && serial_line(st.st_rdev, &line)) {
        t->refusal = "it is the serial line " + line +
                     ", and a card file written there would go down the line (keys and all)";
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        t->kind = Kind::kDirect;
    } else if (S_ISREG(st.st_mode)) {
        // A new file in its place would be a file of its own: the other
        // names would keep the old contents, and the owner would be whoever
        // ran this.
        if (g_in_place) {
            t->kind = Kind::kInPlace;
        } else if (st.st_nlink > 1) {
            t->refusal = "it has " + std::to_string(st.st_nlink) +
                         " hard links, and replacing it would part it from its other names; "
                         "--in-place writes it in place, keeping them";
        } else if (st.st_uid != ::geteuid()) {
            t->refusal = "it belongs to another user (" + user_name(st.st_uid) +
                         "), and replacing it would make it yours; --in-place writes it in "
                         "place, keeping its owner and mode";
        } else {
            t->kind = Kind::kReplace;
        }
    } else if (S_ISDIR(st.st_mode)) {
        t->refusal = "it is a folder";
    } else if (S_ISBLK(st.st_mode)) {
        t->refusal = "it is a block device, which is never overwritten";
    } else if (S_ISSOCK(st.st_mode)) {
        t->refusal = "it is a socket";
    } else {
        t->refusal = "it is not a regular file";
    }
    return true;
}

bool write_replacing(const std::string& shown, const std::string& real, const uint8_t* data,
                     std::size_t len, std::string* error) {
    remove_stale_temporaries(real);
    std::string name;
    const int fd = create_temporary(real, &name);
    if (fd < 0) {
        *error = "cannot create a file next to " + real + ": " + std::strerror(errno);
        return false;
    }
    // Ended by a signal meanwhile, the tool takes the file with it.
    guard_temporary(name.c_str());
    bool ok = write_all(fd, data, len) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && std::rename(name.c_str(), real.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) ::unlink(name.c_str());
    unguard_temporary();
    if (!ok) {
        *error = failure(shown, err);
        return false;
    }
    // The rename is durable only once the folder is on disk too.
    const int dir = ::open(folder_of(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// The file itself, cut to nothing and written: its links, owner and mode
// stay. Cut first, so that a write that stops midway leaves a file too
// short for any card format, not old blocks among new ones.
bool write_in_place(const std::string& shown, const Target& t, const uint8_t* data,
                    std::size_t len, std::string* error) {
    // Those a replacing write that was killed left go all the same.
    remove_stale_temporaries(t.real);
    const int fd = ::open(t.real.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = failure(shown, errno);
        return false;
    }
    struct stat now;
    if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != t.st.st_dev ||
        now.st_ino != t.st.st_ino) {
        ::close(fd);
        *error = "cannot write " + shown + ": it was replaced by another file meanwhile";
        return false;
    }
    const bool ok = ::ftruncate(fd, 0) == 0 && write_all(fd, data, len) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) err = errno;
    if (!ok) {
        *error = failure(shown, err) + "; it was being written in place and is now incomplete";
        return false;
    }
    return true;
}

}  // namespace

void set_reader_port(const std::string& device) { g_reader_port = device; }

void set_in_place(bool in_place) { g_in_place = in_place; }

int create_temporary(const std::string& real, std::string* name) {
    const std::string tmpl = real + ".tmp." + std::to_string(static_cast<long>(::getpid())) + "." +
                             std::to_string(own_start()) + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd >= 0) *name = buf.data();
    return fd;
}

int remove_stale_temporaries(const std::string& real) {
    DIR* dir = ::opendir(folder_of(real).c_str());
    if (!dir) return 0;
    const std::string base = base_of(real);
    const int dfd = ::dirfd(dir);
    const uid_t me = ::geteuid();
    int removed = 0;
    while (const struct dirent* e = ::readdir(dir)) {
        pid_t pid;
        unsigned long long start;
        if (!temporary_of(e->d_name, base, &pid, &start)) continue;
        // Only a file this user's writer made: another user's, a link, or
        // one with other names is no temporary of ours, whatever its name.
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != me || st.st_nlink != 1)
            continue;
        if (writer_gone(pid, start) && ::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

bool write_output(const std::string& path, const uint8_t* data, std::size_t len,
                  std::string* error) {
    if (path == "-") {
        if (!write_all(STDOUT_FILENO, data, len)) {
            *error = failure("standard output", errno);
            return false;
        }
        return true;
    }
    Target t;
    if (!resolve_output(path, &t, error)) return false;
    switch (t.kind) {
        case Kind::kNew:
        case Kind::kReplace:
            return write_replacing(path, t.real, data, len, error);
        case Kind::kInPlace:
            return write_in_place(path, t, data, len, error);
        case Kind::kDirect: {
            const int fd = ::open(t.real.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                *error = failure(path, errno);
                return false;
            }
            // Opening may have waited (a FIFO nobody reads yet): what was
            // opened is judged again, as a name can lead elsewhere by now.
            struct stat now;
            std::string line;
            if (::fstat(fd, &now) == 0 &&
                (reader_port(now) || (S_ISCHR(now.st_mode) && serial_line(now.st_rdev, &line)))) {
                ::close(fd);
                *error = "cannot write " + path + ": it is " +
                         (line.empty() ? "the reader's own port (" + g_reader_port + ")"
                                       : "the serial line " + line) +
                         " now, and a card file written there would go down the line";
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
    *error = "cannot write " + path + ": " + t.refusal;
    return false;
}

bool check_output(const std::string& path, std::string* error) {
    if (path == "-") return true;
    Target t;
    if (!resolve_output(path, &t, error)) return false;
    switch (t.kind) {
        case Kind::kDirect:
        case Kind::kInPlace:
            if (::access(t.real.c_str(), W_OK) != 0) {
                *error = failure(path, errno);
                return false;
            }
            return true;
        case Kind::kNew:
        case Kind::kReplace: {
            const std::string folder = folder_of(t.real);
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
    *error = "cannot write " + path + ": " + t.refusal;
    return false;
}

}  // namespace pkm::tools
