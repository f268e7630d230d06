/*
 * The yardstick for the library's CPU per exchange: one thread, no library,
 * plain C, the same chunk policy as the library's own link. A chunk ends
 * 2 ms after its last byte once it is a whole answer (the lone 0x55, or a
 * frame that checks out at the length its length byte gives), otherwise
 * 20 ms after it; 1000 ms without a byte ends the wait. Each exchange is the
 * version request: discard stale input, send the request, take the
 * acknowledgement, take the reply and check it, send our acknowledgement.
 *
 *   bench_cpu_peer DEVICE EXCHANGES [WARM-UP]
 *
 * Prints one line, "peer exchanges=N cpu_us=.. user_us=.. sys_us=.. csw=..
 * vcsw=.. ivcsw=..", with totals over the measured exchanges (the warm-up
 * ones, 3 by default, are not counted). Exit status 1 when an exchange
 * failed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kStart = 0x02, kEnd = 0x03, kAck = 0x55, kCmdVersion = 0x01, kCap = 128 };

/* CRC-8/MAXIM, one table look-up a byte (as the library does). */
static uint8_t crc_table[256];

static void crc_init(void) {
    for (int i = 0; i < 256; ++i) {
        uint8_t crc = (uint8_t)i;
        for (int b = 0; b < 8; ++b) crc = (uint8_t)((crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1);
        crc_table[i] = crc;
    }
}

static uint8_t crc8(const uint8_t* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc = crc_table[p[i] ^ crc];
    return crc;
}

static int frame_whole(const uint8_t* p, size_t n) {
    return n >= 5 && p[0] == kStart && p[n - 1] == kEnd && p[2] == n - 5 &&
           crc8(p + 1, n - 3) == p[n - 2];
}

static int64_t now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* One chunk into buf; its length, 0 when nothing came within 1000 ms, -1 on
 * a line failure. */
static int take_chunk(int fd, uint8_t* buf) {
    size_t size = 0;
    int whole = 0;
    int64_t last = 0;
    const int64_t deadline = now_us() + 1000000;
    for (;;) {
        const int64_t now = now_us();
        int64_t wait_us;
        if (size == 0) {
            if (now >= deadline) return 0;
            wait_us = deadline - now;
        } else {
            const int64_t end = last + (whole ? 2000 : 20000);
            if (size >= kCap || now >= end) return (int)(size < 96 ? size : 96);
            wait_us = end - now;
        }
        struct pollfd p = {fd, POLLIN, 0};
        struct timespec ts = {(time_t)(wait_us / 1000000), (long)(wait_us % 1000000) * 1000};
        const int r = ppoll(&p, 1, &ts, NULL);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) {
            if (size != 0) return (int)(size < 96 ? size : 96);
            continue;
        }
        const ssize_t n = read(fd, buf + size, kCap - size);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return -1;
        size += (size_t)n;
        last = now_us();
        whole = (size == 1 && buf[0] == kAck) || frame_whole(buf, size);
    }
}

static int exchange(int fd) {
    uint8_t request[5] = {kStart, kCmdVersion, 0, 0, kEnd};
    request[3] = crc8(request + 1, 2);
    uint8_t buf[kCap];
    tcflush(fd, TCIFLUSH);
    if (write(fd, request, sizeof request) != (ssize_t)sizeof request) return 0;
    if (take_chunk(fd, buf) != 1 || buf[0] != kAck) return 0;
    const int n = take_chunk(fd, buf);
    if (n != 9 || !frame_whole(buf, (size_t)n) || buf[1] != kCmdVersion || buf[3] != 0) return 0;
    const uint8_t ack = kAck;
    tcflush(fd, TCIFLUSH);
    return write(fd, &ack, 1) == 1;
}

static int64_t tv_us(struct timeval tv) { return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec; }

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DEVICE EXCHANGES [WARM-UP]\n", argv[0]);
        return 2;
    }
    crc_init();
    const int count = atoi(argv[2]);
    const int warm = argc > 3 ? atoi(argv[3]) : 3;
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cflag |= CREAD | CLOCAL;
        cfsetispeed(&tio, B19200);
        cfsetospeed(&tio, B19200);
        tcsetattr(fd, TCSANOW, &tio);
    }
    tcflush(fd, TCIFLUSH);
    for (int i = 0; i < warm; ++i) {
        if (!exchange(fd)) {
            fprintf(stderr, "peer: warm-up exchange %d failed\n", i);
            return 1;
        }
    }
    struct rusage a, b;
    getrusage(RUSAGE_SELF, &a);
    int failed = 0;
    for (int i = 0; i < count; ++i) failed += !exchange(fd);
    getrusage(RUSAGE_SELF, &b);
    close(fd);
    const int64_t user = tv_us(b.ru_utime) - tv_us(a.ru_utime);
    const int64_t sys = tv_us(b.ru_stime) - tv_us(a.ru_stime);
    const long vcsw = b.ru_nvcsw - a.ru_nvcsw, ivcsw = b.ru_nivcsw - a.ru_nivcsw;
    printf("peer exchanges=%d failed=%d cpu_us=%lld user_us=%lld sys_us=%lld csw=%ld vcsw=%ld "
           "ivcsw=%ld\n",
           count, failed, (long long)(user + sys), (long long)user, (long long)sys, vcsw + ivcsw,
           vcsw, ivcsw);
    return failed != 0;
}
