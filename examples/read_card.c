/* Reads the reader's version, the card's UID and one block, from C.
 *
 *   read_card [PORT [BLOCK]]     (PORT defaults to $PKMIFARE232_PORT or 1)
 *
 * Exit status 0 on success, 1 when the port cannot be opened, 2 when a
 * command fails (the result code is printed). */
#include <stdio.h>
#include <stdlib.h>

#include <PkMifare232.h>

static int failed(const char *what, uint8_t result) {
    fprintf(stderr, "%s failed: result %u\n", what, (unsigned)result);
    Pelk_232_closecom();
    return 2;
}

int main(int argc, char **argv) {
    const char *env = getenv("PKMIFARE232_PORT");
    int port = argc > 1 ? atoi(argv[1]) : env != NULL ? atoi(env) : 1;
    int block = argc > 2 ? atoi(argv[2]) : 1; /* nAddr is a block number */
    /* The factory key of new cards; a real application takes its keys from
     * its configuration. */
    const uint8_t key[PKM_KEY_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t version[PKM_VERSION_SIZE];
    uint8_t type, info[PKM_CARD_INFO_SIZE];
    uint8_t data[PKM_READ_BUFFER];
    int32_t len = PKM_BLOCK_SIZE;
    uint8_t r;
    int i;

    if (Pelk_232_opencom(port) != PKM_RESULT_OK) {
        fprintf(stderr, "cannot open port %d\n", port);
        return 1;
    }
    if ((r = Pelk_232_getdvver(version)) != PKM_RESULT_OK) return failed("version", r);
    printf("reader version %02X %02X %02X\n", version[0], version[1], version[2]);

    if ((r = Pelk_232_getcardtype(0, &type, info)) != PKM_RESULT_OK) return failed("card type", r);
    printf("card type 0x%02X, UID %02X %02X %02X %02X\n", type, info[0], info[1], info[2], info[3]);

    /* One whole block (nBlocks 1, 16 bytes), opened with key A. A nonzero
     * result other than the library's codes is the reader's own status. */
    r = Pelk_232_readcard(block, 1, 0, PKM_KEY_A, key, &len, data);
    if (r != PKM_RESULT_OK) return failed("read", r);
    printf("block %d:", block);
    for (i = 0; i < len; i++) printf(" %02X", data[i]);
    printf("\n");

    Pelk_232_closecom();
    return 0;
}
