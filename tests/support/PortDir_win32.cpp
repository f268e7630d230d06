// Windows test programs run under Wine, where a COM port is a link "comN" in
// the prefix's dosdevices folder. Those links are made by the helper on the
// Linux side (tests/windows/pty_broker.py) over a connection that lives as
// long as this object; closing it removes them.
#include <winsock2.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "PortDir.h"

namespace pkm::sim {
intptr_t broker_connect(const char* request, std::string* answer);  // sim/pty_win32.cpp
}

namespace pkm::test {
namespace {

std::string ask(intptr_t conn, const std::string& request) {
    const SOCKET s = static_cast<SOCKET>(conn);
    if (send(s, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size()))
        throw std::runtime_error("port helper: send failed");
    std::string answer;
    char c;
    while (recv(s, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
    return answer;
}

}  // namespace

int port_number(int n) {
    // Test programs run side by side share one Wine prefix: each is given
    // its own range of port numbers.
    const char* offset = std::getenv("PKM_TEST_PORT_OFFSET");
    return n + (offset != nullptr ? std::atoi(offset) : 0);
}

PortDir::PortDir() {
    std::string answer;
    conn_ = sim::broker_connect("ports\n", &answer);
    if (static_cast<SOCKET>(conn_) == INVALID_SOCKET || answer.empty())
        throw std::runtime_error("no port helper (PKM_PTY_BROKER)");
    path_ = answer;
}

PortDir::~PortDir() { closesocket(static_cast<SOCKET>(conn_)); }

void PortDir::link(int n, const std::string& device) {
    if (ask(conn_, "link " + std::to_string(n) + " " + device + "\n") != "ok")
        throw std::runtime_error("port helper: cannot link com" + std::to_string(n));
}

void PortDir::unlink(int n) { ask(conn_, "unlink " + std::to_string(n) + "\n"); }

}  // namespace pkm::test
