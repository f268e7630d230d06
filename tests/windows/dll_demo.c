/* A Windows application's view of the library: PkMifare232.dll loaded at
 * run time with LoadLibrary, its functions found by their plain names with
 * GetProcAddress and called with the stdcall convention (WINAPI), as a C#,
 * VB or Delphi program would. Reads the reader's version and the card type,
 * writes a block and reads it back, and dumps the whole card; then unloads
 * the DLL with the link left open, twice, and checks the next load works.
 *   dll_demo.exe <port number> [path of PkMifare232.dll]
 * Exit status 0 when every step worked. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint8_t(WINAPI *opencom_fn)(int32_t);
typedef uint8_t(WINAPI *closecom_fn)(void);
typedef uint8_t(WINAPI *getdvver_fn)(uint8_t *);
typedef uint8_t(WINAPI *getcardtype_fn)(int32_t, uint8_t *, uint8_t *);
typedef uint8_t(WINAPI *readcard_fn)(int32_t, int32_t, int32_t, int32_t, const uint8_t *,
                                     int32_t *, uint8_t *);
typedef uint8_t(WINAPI *writecard_fn)(int32_t, int32_t, int32_t, int32_t, const uint8_t *, int32_t,
                                      const uint8_t *);

static const char *const kNames[14] = {
    "Pelk_232_opencom",   "Pelk_232_closecom",   "Pelk_232_resetdv",    "Pelk_232_getdvver",
    "Pelk_232_getdvstate", "Pelk_232_lightbeepdv", "Pelk_232_sleepdv",    "Pelk_232_logondv",
    "Pelk_232_initdvpwd", "Pelk_232_changedvpwd", "Pelk_232_getcardtype", "Pelk_232_readcard",
    "Pelk_232_writecard", "Pelk_232_changepwd"};

static void hex(const char *label, const uint8_t *p, int n) {
    printf("%s", label);
    for (int i = 0; i < n; ++i) printf(" %02X", p[i]);
    printf("\n");
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: dll_demo <port> [PkMifare232.dll]\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    HMODULE dll = LoadLibraryA(argc > 2 ? argv[2] : "PkMifare232.dll");
    if (dll == NULL) {
        fprintf(stderr, "LoadLibrary failed: %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    for (int i = 0; i < 14; ++i) {
        if (GetProcAddress(dll, kNames[i]) == NULL) {
            fprintf(stderr, "missing export %s\n", kNames[i]);
            return 1;
        }
    }
    opencom_fn opencom = (opencom_fn)(void *)GetProcAddress(dll, "Pelk_232_opencom");
    closecom_fn closecom = (closecom_fn)(void *)GetProcAddress(dll, "Pelk_232_closecom");
    getdvver_fn getdvver = (getdvver_fn)(void *)GetProcAddress(dll, "Pelk_232_getdvver");
    getcardtype_fn getcardtype = (getcardtype_fn)(void *)GetProcAddress(dll, "Pelk_232_getcardtype");
    readcard_fn readcard = (readcard_fn)(void *)GetProcAddress(dll, "Pelk_232_readcard");
    writecard_fn writecard = (writecard_fn)(void *)GetProcAddress(dll, "Pelk_232_writecard");

    int failures = 0;
    uint8_t r = opencom(port);
    printf("opencom(%d) = %u\n", port, r);
    if (r != 0) return 1;

    uint8_t ver[3] = {0};
    r = getdvver(ver);
    printf("getdvver = %u\n", r);
    hex("  version:", ver, 3);
    failures += r != 0;

    uint8_t type = 0, info[8] = {0};
    r = getcardtype(0, &type, info);
    printf("getcardtype = %u, type %02X\n", r, type);
    hex("  info:", info, 8);
    failures += r != 0;

    static const uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t block[16];
    for (int i = 0; i < 16; ++i) block[i] = (uint8_t)(0xA0 + i);
    r = writecard(4, 1, 0, 0, key, 16, block);
    printf("writecard(block 4) = %u\n", r);
    failures += r != 0;

    uint8_t back[90];
    int32_t len = 16;
    r = readcard(4, 1, 0, 0, key, &len, back);
    printf("readcard(block 4) = %u, %ld bytes\n", r, (long)len);
    if (r != 0 || len != 16 || memcmp(back, block, 16) != 0) {
        printf("  block 4 does not read back as written\n");
        ++failures;
    }

    /* The whole card: 16 sectors, 3 blocks per call, then the trailer. */
    printf("dump:\n");
    for (int sector = 0; sector < 16; ++sector) {
        for (int first = 0; first < 4; first += 3) {
            const int blocks = first == 0 ? 3 : 1;
            uint8_t data[90];
            int32_t n = 16 * blocks;
            r = readcard(sector * 4 + first, blocks, 0, 0, key, &n, data);
            if (r != 0 || n != 16 * blocks) {
                printf("  sector %d: readcard = %u\n", sector, r);
                ++failures;
                continue;
            }
            for (int b = 0; b < blocks; ++b) {
                char label[16];
                snprintf(label, sizeof label, "  %02d:", sector * 4 + first + b);
                hex(label, data + 16 * b, 16);
            }
        }
    }

    closecom();
    FreeLibrary(dll);

    /* Unloading with the link still open closes it (DllMain and the link's
     * destructor run under the loader lock: this must not hang), and the
     * next load opens the port again and works. */
    for (int round = 0; round < 2; ++round) {
        dll = LoadLibraryA(argc > 2 ? argv[2] : "PkMifare232.dll");
        if (dll == NULL) {
            printf("LoadLibrary again failed: %lu\n", (unsigned long)GetLastError());
            return 1;
        }
        opencom = (opencom_fn)(void *)GetProcAddress(dll, "Pelk_232_opencom");
        getdvver = (getdvver_fn)(void *)GetProcAddress(dll, "Pelk_232_getdvver");
        r = opencom(port);
        if (r == 0) r = getdvver(ver);
        printf("reloaded: opencom and getdvver = %u\n", r);
        failures += r != 0;
        const DWORD start = GetTickCount();
        FreeLibrary(dll); /* link left open on purpose */
        const DWORD took = GetTickCount() - start;
        printf("FreeLibrary with the link open took %lu ms\n", (unsigned long)took);
        if (took > 2000) ++failures;
    }
    if (failures == 0) {
        printf("all steps passed\n");
    } else {
        printf("%d step(s) failed\n", failures);
    }
    return failures == 0 ? 0 : 1;
}
