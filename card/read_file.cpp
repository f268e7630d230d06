#include "card/read_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace pkm::card {

bool read_file(const std::string& path, Bytes* out, std::string* error) {
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // A folder opens, on some systems, and fails only when read.
    struct stat what;
    if (f != stdin && ::fstat(::fileno(f), &what) == 0 && S_ISDIR(what.st_mode)) {
        std::fclose(f);
        *error = "cannot read " + path + ": it is a folder";
        return false;
    }
    Bytes data;
    bool too_big = false, no_memory = false;
    try {
        // A file's size is known: room for it at once, rather than growing
        // by doubling to up to twice its size.
        struct stat st;
        if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxFileSize) +
                         1);
        uint8_t buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            data.insert(data.end(), buf, buf + n);
            if (data.size() > kMaxFileSize) {
                too_big = true;  // no file this tool reads is that big
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        no_memory = true;
    }
    const bool failed = std::ferror(f) != 0;
    const int read_errno = errno;
    if (f != stdin) std::fclose(f);
    if (failed || too_big || no_memory) {
        *error = "cannot read " + path +
                 (too_big     ? ": more than " + std::to_string(kMaxFileSize >> 20) + " MiB"
                  : no_memory ? ": not enough memory to hold it"
                              : std::string(": ") + std::strerror(read_errno));
        return false;
    }
    *out = std::move(data);
    return true;
}

}  // namespace pkm::card
