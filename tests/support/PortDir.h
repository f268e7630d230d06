// A temporary folder that PKMIFARE232_PORT_DIR points at, in which tests
// create "comN" links to pseudo-terminal slaves. Under Wine (PortDir_win32)
// the links are COM ports of the Wine prefix, made by the helper that lends
// the pseudo-terminals.
#ifndef PKM_TESTS_PORTDIR_H
#define PKM_TESTS_PORTDIR_H

#include <cstdint>
#include <string>

namespace pkm::test {

// The port number a test calls n: n itself, or, where test programs share
// one set of ports (under Wine), n moved into this program's own range.
int port_number(int n);

class PortDir {
public:
    // Creates the folder and sets PKMIFARE232_PORT_DIR to it.
    PortDir();
    // Removes the links and the folder and unsets the variable.
    ~PortDir();
    PortDir(const PortDir&) = delete;
    PortDir& operator=(const PortDir&) = delete;

    // Makes "com<n>" a symlink to `device`, replacing an older one.
    void link(int n, const std::string& device);
    void unlink(int n);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    intptr_t conn_ = -1;  // the helper's connection, under Wine
};

}  // namespace pkm::test

#endif
