// The local clock on POSIX.
#include <ctime>

#include "platform/platform.h"

namespace pkm::platform {

LocalTime local_time_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace pkm::platform
