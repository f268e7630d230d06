/* Calls the library through its C interface, on a link that is not open. */
#include <stdio.h>

#include "PkMifare232.h"

int main(void) {
    uint8_t version[3];
    if (Pelk_232_closecom() != 0) {
        puts("closecom without an open link should answer 0");
        return 1;
    }
    if (Pelk_232_getdvver(version) != 1) {
        puts("a command on a closed link should answer 1");
        return 1;
    }
    puts("c consumer ok");
    return 0;
}
