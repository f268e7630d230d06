// Uses the exported link class directly.
#include <cstdio>

#include "CPkMifare232.h"
#include "PkMifare232.h"

// Runs every check without an open link and reports through the exit code: 1 at the first
// mismatch, 0 at the end.
int main() {
    CPkMifare232 link;
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    if (link.GetCrc(check, 0, 9) != 0xA1) {
        std::puts("GetCrc(\"123456789\") should be 0xA1");
        return 1;
    }
    uint8_t buf[96];
    // The 7 is a marker: a refused ReadCom must leave the caller's length untouched.
    uint32_t len = 7;
    if (link.ReadCom(buf, &len) != 1 || len != 7 || link.WriteCom(buf, 1) != 0 ||
        link.ClosePort() != 1 || link.OpenPort(-1) != 0) {
        std::puts("a closed link answered wrongly");
        return 1;
    }
    if (Pelk_232_closecom() != 0) return 1;
    std::puts("c++ consumer ok");
    return 0;
}
