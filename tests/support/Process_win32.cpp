#include <windows.h>
#include <tlhelp32.h>

#include "Process.h"

namespace pkm::test {

int open_handles() {
    DWORD n = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<int>(n) : -1;
}

namespace {

// Where a thread started, from ntdll (ThreadQuerySetWin32StartAddress).
void* start_address(DWORD tid) {
    using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, tid);
    if (t == nullptr || query == nullptr) return nullptr;
    void* address = nullptr;
    if (query(t, 9, &address, sizeof address, nullptr) != 0) address = nullptr;
    CloseHandle(t);
    return address;
}

}  // namespace

// Only threads that began in the library's code (or, where it is linked
// statically, in this program's): Wine keeps helper threads of its own for
// asynchronous I/O and sockets that come and go, and would blur the count.
int thread_count() {
    HMODULE module = GetModuleHandleA("PkMifare232.dll");
    if (module == nullptr) module = GetModuleHandleA(nullptr);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(module) +
                                                                dos->e_lfanew);
    const char* begin = reinterpret_cast<const char*>(module);
    const char* end = begin + nt->OptionalHeader.SizeOfImage;

    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 e;
    e.dwSize = sizeof e;
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
        if (e.th32OwnerProcessID != self) continue;
        const char* at = static_cast<const char*>(start_address(e.th32ThreadID));
        if (at >= begin && at < end) ++n;
    }
    CloseHandle(snap);
    return n;
}

double cpu_seconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto secs = [](const FILETIME& f) {
        return static_cast<double>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) |
                                   f.dwLowDateTime) / 1e7;
    };
    return secs(kernel) + secs(user);
}

void set_environment(const char* name, const char* value) {
    // The process environment itself, which the library's DLL (with a C
    // runtime of its own) reads through the same call.
    SetEnvironmentVariableA(name, value);
}

bool under_wine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace pkm::test
