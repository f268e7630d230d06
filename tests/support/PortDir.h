// A temporary folder that PKMIFARE232_PORT_DIR points at, in which tests
// create "comN" links to pseudo-terminal slaves.
#ifndef PKM_TESTS_PORTDIR_H
#define PKM_TESTS_PORTDIR_H

#include <string>

namespace pkm::test {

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
};

}  // namespace pkm::test

#endif
