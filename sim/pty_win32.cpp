// Pseudo-terminals for Windows test programs under Wine. Windows has none,
// but a Wine COM port can be a Linux pseudo-terminal: a helper on the Linux
// side (tests/windows/pty_broker.py, reached at 127.0.0.1, port number in
// PKM_PTY_BROKER) makes one per connection, holds its slave open and relays
// its master's bytes over the connection. Closing the connection closes the
// master, which the COM port sees as a hang-up.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>

#include "sim/pty.h"

namespace pkm::sim {
namespace {

SOCKET as_socket(intptr_t s) { return static_cast<SOCKET>(s); }

bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

}  // namespace

// Connects to the helper and asks for `request`; the helper answers one
// line. INVALID_SOCKET on failure.
intptr_t broker_connect(const char* request, std::string* answer) {
    const char* port = std::getenv("PKM_PTY_BROKER");
    if (port == nullptr || !winsock_ready()) return static_cast<intptr_t>(INVALID_SOCKET);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return static_cast<intptr_t>(INVALID_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // Small buffers: a reader that stops reading stalls the line soon.
    int size = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(s, request, static_cast<int>(std::strlen(request)), 0) <= 0) {
        closesocket(s);
        return static_cast<intptr_t>(INVALID_SOCKET);
    }
    answer->clear();
    char c;
    while (recv(s, &c, 1, 0) == 1 && c != '\n') answer->push_back(c);
    return static_cast<intptr_t>(s);
}

std::unique_ptr<PseudoTerminal> PseudoTerminal::create() {
    std::string slave;
    const intptr_t s = broker_connect("pty\n", &slave);
    if (as_socket(s) == INVALID_SOCKET) return nullptr;
    if (slave.empty() || slave[0] != '/') {
        closesocket(as_socket(s));
        return nullptr;
    }
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    u_long nonblocking = 1;
    ioctlsocket(as_socket(s), FIONBIO, &nonblocking);
    return std::unique_ptr<PseudoTerminal>(
        new PseudoTerminal(s, -1, reinterpret_cast<intptr_t>(wake), slave));
}

PseudoTerminal::~PseudoTerminal() {
    close();
    CloseHandle(reinterpret_cast<HANDLE>(wake_));
}

void PseudoTerminal::close() {
    if (fd_ >= 0) closesocket(as_socket(fd_));
    fd_ = -1;
}

bool PseudoTerminal::write_all(const uint8_t* data, std::size_t len) {
    while (len > 0) {
        const long n = write_now(data, len);
        if (n < 0) return false;
        if (n == 0) {
            wait_writable(50);
            continue;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

long PseudoTerminal::read_some(uint8_t* buf, std::size_t max, int timeout_ms) {
    if (fd_ < 0) return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(as_socket(fd_), &set);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int r = select(0, &set, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv);
    if (r < 0) return -1;
    if (r == 0) return 0;
    return read_now(buf, max);
}

long PseudoTerminal::read_now(uint8_t* buf, std::size_t max) {
    if (fd_ < 0) return -1;
    const int n = recv(as_socket(fd_), reinterpret_cast<char*>(buf), static_cast<int>(max), 0);
    if (n > 0) return n;
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return -1;  // the helper closed: the line is gone
}

long PseudoTerminal::write_now(const uint8_t* data, std::size_t len) {
    if (fd_ < 0) return -1;
    const int n = send(as_socket(fd_), reinterpret_cast<const char*>(data), static_cast<int>(len), 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

namespace {

// Whether the socket is readable (or writable) right now.
bool ready_now(SOCKET s, bool for_read) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval zero{0, 0};
    return select(0, for_read ? &set : nullptr, for_read ? nullptr : &set, nullptr, &zero) > 0;
}

}  // namespace

PseudoTerminal::Wait PseudoTerminal::wait(bool want_read, int timeout_ms) {
    HANDLE wake = reinterpret_cast<HANDLE>(wake_);
    HANDLE handles[2] = {wake, nullptr};
    DWORD count = 1;
    WSAEVENT ev = WSA_INVALID_EVENT;
    if (fd_ >= 0 && want_read) {
        // Already readable? WSAEventSelect reports FD_READ again only after
        // the next recv, so ask select() first.
        if (ready_now(as_socket(fd_), true)) {
            if (WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) return Wait::kWoken;
            return Wait::kReady;
        }
        ev = WSACreateEvent();
        WSAEventSelect(as_socket(fd_), ev, FD_READ | FD_CLOSE);
        handles[count++] = ev;
    }
    const DWORD r =
        WaitForMultipleObjects(count, handles, FALSE, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (ev != WSA_INVALID_EVENT) {
        WSAEventSelect(as_socket(fd_), nullptr, 0);
        WSACloseEvent(ev);
        u_long nonblocking = 1;  // WSAEventSelect left the socket non-blocking; keep it so
        ioctlsocket(as_socket(fd_), FIONBIO, &nonblocking);
    }
    if (r == WAIT_OBJECT_0) return Wait::kWoken;
    if (r == WAIT_OBJECT_0 + 1) return Wait::kReady;
    return Wait::kTimeout;
}

bool PseudoTerminal::wait_writable(int timeout_ms) {
    if (fd_ < 0) return true;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(as_socket(fd_), &set);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return select(0, nullptr, &set, nullptr, timeout_ms < 0 ? nullptr : &tv) != 0;
}

void PseudoTerminal::wake() { SetEvent(reinterpret_cast<HANDLE>(wake_)); }

}  // namespace pkm::sim
