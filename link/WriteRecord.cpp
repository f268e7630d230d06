#include <cstdio>

#include "CPkMifare232.h"
#include "platform/platform.h"

void CPkMifare232::WriteRecord(const uint8_t* pData, uint32_t nLen, int bWrite) noexcept {
    static const char kName[] = "log.txt";
    // Binary: the line end below is written as it stands, CR LF once, where
    // a text-mode stream would add a CR of its own on some systems.
    std::FILE* file = std::fopen(kName, "a+b");
    if (file == nullptr) {
        std::printf("\nCan't open file %s", kName);
        std::fflush(stdout);
        return;
    }
    const pkm::platform::LocalTime now = pkm::platform::local_time_now();
    std::fprintf(file, bWrite != 0 ? "w-%.2d:%.2d:%.2d %d\t" : "r-%.2d:%.2d:%.2d %d\t", now.hour,
                 now.minute, now.second, now.millisecond);
    for (uint32_t i = 0; i < nLen; ++i) std::fprintf(file, "%.2X  ", pData[i]);
    std::fputs("\r\n", file);
    std::fclose(file);
}
