/* Two readers at once, one thread each, through handles: an entry and an
 * exit gate, say. Each thread opens its reader, reads its version and a
 * block, and prints what it got.
 *
 *   two_readers PORT_A PORT_B [BLOCK]
 *
 * A port is a number ("1": the device com1 names), a device path
 * ("/dev/ttyUSB0") or, on Windows, a name ("COM12"). Exit status 0 when
 * both readers answered, 1 when one cannot be opened, 2 when a command
 * failed. */
#include <stdio.h>
#include <stdlib.h>

#include <PkMifare232.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

struct gate {
    const char *port;
    int block;
    int status;     /* the exit status this reader asks for */
    char out[256];  /* what it prints, written by its thread alone */
};

static void run_gate(struct gate *g) {
    /* The factory key of new cards; a real application takes its keys from
     * its configuration. */
    const uint8_t key[PKM_KEY_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t version[PKM_VERSION_SIZE];
    uint8_t data[PKM_READ_BUFFER];
    int32_t len = PKM_BLOCK_SIZE;
    pkm_reader *r;
    uint8_t result;
    int n, i;

    if (pkm_open(g->port, &r) != PKM_RESULT_OK) {
        char why[200];
        pkm_last_error(why, sizeof why);
        snprintf(g->out, sizeof g->out, "%s: cannot open: %s\n", g->port, why);
        g->status = 1;
        return;
    }
    if ((result = pkm_getdvver(r, version)) != PKM_RESULT_OK ||
        (result = pkm_readcard(r, g->block, 1, 0, PKM_KEY_A, key, &len, data)) != PKM_RESULT_OK) {
        snprintf(g->out, sizeof g->out, "%s: failed: result %u\n", g->port, (unsigned)result);
        g->status = 2;
    } else {
        n = snprintf(g->out, sizeof g->out, "%s: version %02X %02X %02X, block %d:", g->port,
                     version[0], version[1], version[2], g->block);
        for (i = 0; i < len && n > 0 && (size_t)n < sizeof g->out - 4; i++)
            n += snprintf(g->out + n, sizeof g->out - (size_t)n, " %02X", data[i]);
        snprintf(g->out + n, sizeof g->out - (size_t)n, "\n");
        g->status = 0;
    }
    pkm_close(r);
    pkm_free(r);
}

#ifdef _WIN32
static DWORD WINAPI gate_thread(LPVOID arg) {
    run_gate((struct gate *)arg);
    return 0;
}
#else
static void *gate_thread(void *arg) {
    run_gate((struct gate *)arg);
    return NULL;
}
#endif

int main(int argc, char **argv) {
    struct gate gates[2];
    int i, status = 0;
#ifdef _WIN32
    HANDLE threads[2];
#else
    pthread_t threads[2];
#endif

    if (argc < 3) {
        fprintf(stderr, "usage: two_readers PORT_A PORT_B [BLOCK]\n");
        return 1;
    }
    for (i = 0; i < 2; i++) {
        gates[i].port = argv[1 + i];
        gates[i].block = argc > 3 ? atoi(argv[3]) : 1;
        gates[i].status = 1;
        gates[i].out[0] = '\0';
#ifdef _WIN32
        threads[i] = CreateThread(NULL, 0, gate_thread, &gates[i], 0, NULL);
#else
        pthread_create(&threads[i], NULL, gate_thread, &gates[i]);
#endif
    }
    for (i = 0; i < 2; i++) {
#ifdef _WIN32
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
#else
        pthread_join(threads[i], NULL);
#endif
        fputs(gates[i].out, gates[i].status == 0 ? stdout : stderr);
        if (gates[i].status > status) status = gates[i].status;
    }
    return status;
}
