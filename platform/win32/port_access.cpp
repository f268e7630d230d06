// Exclusive access to a port on Win32: the port is opened without sharing.
#include <windows.h>

#include <cstring>

#include "platform/port_name.h"

namespace pkm::platform {
namespace {

OpenError classify(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
            return OpenError::kNoDevice;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            // A serial port held by another program answers "access denied".
            return OpenError::kBusy;
        default:
            return OpenError::kOther;
    }
}

}  // namespace

intptr_t open_exclusive(const char* path, OpenError* error) {
    // No sharing: a port another program holds is refused.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = classify(GetLastError());
        return -1;
    }
    DCB probe;
    std::memset(&probe, 0, sizeof probe);
    probe.DCBlength = sizeof probe;
    if (!GetCommState(h, &probe)) {
        CloseHandle(h);
        *error = OpenError::kNotSerial;
        return -1;
    }
    *error = OpenError::kNone;
    return reinterpret_cast<intptr_t>(h);
}

void close_exclusive(intptr_t port) {
    if (port != -1) CloseHandle(reinterpret_cast<HANDLE>(port));
}

}  // namespace pkm::platform
