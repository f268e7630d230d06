/* A program as an MSVC project builds one against the zip: the header, and
 * PkMifare232.lib on the linker's line, nothing of MinGW's. Compiled by
 * clang for the windows-msvc target and linked by lld-link with
 * /nodefaultlib: no C runtime, its own entry point, the few kernel32
 * functions it needs declared here (Debian has no Windows SDK).
 *   msvc_link.exe <port number>
 * Reads the reader's version, the card type and block 4, closes the port;
 * prints what it read and exits 0 when every call returned 0.
 * PKM_EXPORTS (from the build's command line, made from the header) lists
 * every function the header declares: each is referenced, so the link
 * fails on any the import library lacks or decorates otherwise. */
#include <PkMifare232.h>

#define KERNEL32_API __declspec(dllimport) __stdcall
KERNEL32_API void *GetStdHandle(unsigned long which);
KERNEL32_API int WriteFile(void *file, const void *data, unsigned long size, unsigned long *written,
                           void *overlapped);
KERNEL32_API char *GetCommandLineA(void);
KERNEL32_API void ExitProcess(unsigned int code);

#define PKM_REFERENCE(name) (const void *)&name,
static const void *const kExports[] = {PKM_EXPORTS};

static char out[512];
static unsigned long out_len;

static void put(const char *s) {
    while (*s && out_len < sizeof out) out[out_len++] = *s++;
}

static void put_hex(const uint8_t *p, int n) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < n && out_len + 3 <= sizeof out; ++i) {
        out[out_len++] = ' ';
        out[out_len++] = digits[p[i] >> 4];
        out[out_len++] = digits[p[i] & 15];
    }
}

static void put_number(unsigned n) {
    char digits[12];
    int i = 0;
    do digits[i++] = (char)('0' + n % 10);
    while ((n /= 10) != 0);
    while (i > 0 && out_len < sizeof out) out[out_len++] = digits[--i];
}

static void finish(unsigned code) {
    unsigned long written = 0;
    WriteFile(GetStdHandle((unsigned long)-11), out, out_len, &written, 0); /* STD_OUTPUT_HANDLE */
    ExitProcess(code);
}

/* The last number on the command line. */
static int port_argument(void) {
    const char *p = GetCommandLineA();
    int port = -1;
    for (; *p; ++p) {
        if (*p >= '0' && *p <= '9' && (p[-1] == ' ' || p[-1] == '\t')) {
            port = 0;
            while (*p >= '0' && *p <= '9') port = port * 10 + (*p++ - '0');
            if (!*p) break;
        }
    }
    return port;
}

static unsigned check(const char *what, uint8_t result) {
    if (result == 0) return 0;
    put(what);
    put(" returned ");
    put_number(result);
    put("\r\n");
    return 1;
}

int start(void) {
    unsigned failures = 0;
    for (unsigned i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) failures += kExports[i] == 0;
    put("functions linked: ");
    put_number((unsigned)(sizeof kExports / sizeof kExports[0]));
    put("\r\n");

    const int port = port_argument();
    if (port <= 0) {
        put("usage: msvc_link <port>\r\n");
        finish(2);
    }
    if (check("opencom", Pelk_232_opencom(port))) finish(1);

    uint8_t version[3] = {0, 0, 0};
    failures += check("getdvver", Pelk_232_getdvver(version));
    put("reader version");
    put_hex(version, 3);
    put("\r\n");

    uint8_t type = 0, info[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    failures += check("getcardtype", Pelk_232_getcardtype(0, &type, info));
    put("card type");
    put_hex(&type, 1);
    put(", UID");
    put_hex(info, 4);
    put("\r\n");

    static const uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static uint8_t data[90];
    int32_t len = 16;
    failures += check("readcard", Pelk_232_readcard(4, 1, 0, 0, key, &len, data));
    put("block 4:");
    put_hex(data, len > 0 && len <= 16 ? len : 0);
    put("\r\n");
    failures += check("closecom", Pelk_232_closecom());
    finish(failures == 0 ? 0 : 1);
    return 0;
}
