/*
 * Backs comN names with symlinks in a private mkdtemp folder. The environment variable is
 * process-wide, so a second live PortDir would replace the first one's setting.
 */
#include "PortDir.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace pkm::test {

int port_number(int n) { return n; }

PortDir::PortDir() {
    char tmpl[] = "/tmp/pkm-ports-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    setenv("PKMIFARE232_PORT_DIR", path_.c_str(), 1);
}

PortDir::~PortDir() {
    // rmdir takes only an empty folder, so the entries go first.
    if (DIR* dir = opendir(path_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink((path_ + "/" + name).c_str());
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
    unsetenv("PKMIFARE232_PORT_DIR");
}

void PortDir::link(int n, const std::string& device) {
    // symlink fails if the name exists; the first link of n finds nothing to remove, which is
    // fine.
    unlink(n);
    const std::string name = path_ + "/com" + std::to_string(n);
    if (symlink(device.c_str(), name.c_str()) != 0) throw std::runtime_error("symlink failed: " + name);
}

void PortDir::unlink(int n) { ::unlink((path_ + "/com" + std::to_string(n)).c_str()); }

}  // namespace pkm::test
