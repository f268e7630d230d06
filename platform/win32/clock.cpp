// The local clock on Win32.
#include <windows.h>

#include "platform/platform.h"

namespace pkm::platform {

LocalTime local_time_now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return {t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

}  // namespace pkm::platform
