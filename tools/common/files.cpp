#include "tools/common/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pkm::tools {

bool read_file(const std::string& path, Bytes* out, std::string* error) {
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    Bytes data;
    uint8_t buf[4096];
    std::size_t n;
    bool too_big = false;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        data.insert(data.end(), buf, buf + n);
        if (data.size() > kMaxFileSize) {
            too_big = true;  // no file this tool reads is that big
            break;
        }
    }
    const bool failed = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    if (failed || too_big) {
        *error = "cannot read " + path +
                 (too_big ? ": more than " + std::to_string(kMaxFileSize >> 20) + " MiB" : "");
        return false;
    }
    *out = std::move(data);
    return true;
}

}  // namespace pkm::tools
