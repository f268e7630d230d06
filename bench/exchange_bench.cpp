// Command exchanges against the simulated reader: how much time the library
// adds to the protocol's own floor, and how many heap allocations an
// exchange makes on the calling thread.
//
// Floor of an exchange with a reply: the simulator's gap after its
// acknowledgement, then the 20 ms of silence that end the reply's chunk;
// when the simulator is paced, plus the wire time of the acknowledgement and
// the reply (10 bits a byte at 19200 baud). Overhead is the time above that
// floor: hand-offs between threads, the check and the final acknowledgement.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "PkMifare232.h"
#include "PortDir.h"
#include "sim/ReaderSim.h"
#include "stats.h"

// ---- Allocation counting ----------------------------------------------------
// Counts heap allocations made by this thread while t_counting is set. The
// simulator's and the receiver's threads are not counted. Global operator new
// is replaced always; malloc and friends only without a sanitizer, whose
// runtime owns them.
namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
inline void note_allocation() {
    if (t_counting) ++t_allocations;
}
}  // namespace

// The replacements pair operator new with free on purpose; GCC cannot see
// that once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#define PKM_BENCH_EXPORT __attribute__((visibility("default")))

PKM_BENCH_EXPORT void* operator new(std::size_t n) {
    note_allocation();
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
PKM_BENCH_EXPORT void* operator new[](std::size_t n) { return operator new(n); }
PKM_BENCH_EXPORT void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    note_allocation();
    return std::malloc(n != 0 ? n : 1);
}
PKM_BENCH_EXPORT void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return operator new(n, std::nothrow);
}
PKM_BENCH_EXPORT void* operator new(std::size_t n, std::align_val_t a) {
    note_allocation();
    void* p = nullptr;
    const std::size_t align = std::max(static_cast<std::size_t>(a), sizeof(void*));
    if (posix_memalign(&p, align, n != 0 ? n : 1) != 0) throw std::bad_alloc();
    return p;
}
PKM_BENCH_EXPORT void* operator new[](std::size_t n, std::align_val_t a) {
    return operator new(n, a);
}
PKM_BENCH_EXPORT void operator delete(void* p) noexcept { std::free(p); }
PKM_BENCH_EXPORT void operator delete[](void* p) noexcept { std::free(p); }
PKM_BENCH_EXPORT void operator delete(void* p, std::size_t) noexcept { std::free(p); }
PKM_BENCH_EXPORT void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
PKM_BENCH_EXPORT void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
PKM_BENCH_EXPORT void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
PKM_BENCH_EXPORT void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
PKM_BENCH_EXPORT void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PKM_BENCH_COUNTS_MALLOC 0
#else
#define PKM_BENCH_COUNTS_MALLOC 1
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

PKM_BENCH_EXPORT void* malloc(std::size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
PKM_BENCH_EXPORT void* calloc(std::size_t n, std::size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
PKM_BENCH_EXPORT void* realloc(void* p, std::size_t n) {
    note_allocation();
    return __libc_realloc(p, n);
}
PKM_BENCH_EXPORT void* memalign(std::size_t align, std::size_t n) {
    note_allocation();
    return __libc_memalign(align, n);
}
PKM_BENCH_EXPORT void* aligned_alloc(std::size_t align, std::size_t n) {
    note_allocation();
    return __libc_memalign(align, n);
}
PKM_BENCH_EXPORT int posix_memalign(void** out, std::size_t align, std::size_t n) {
    note_allocation();
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
PKM_BENCH_EXPORT void free(void* p) { __libc_free(p); }
}
#endif

namespace {

using namespace pkm::bench;

constexpr int kPort = 3;
constexpr double kSilenceUs = 20000;
constexpr double kByteUs = 1e6 * 10 / 19200;
const uint8_t kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct Exchange {
    const char* name;
    std::size_t reply_len;  // bytes of the simulator's reply frame
    uint8_t (*run)();
};

uint8_t version() {
    uint8_t ver[3];
    return Pelk_232_getdvver(ver);
}

uint8_t read16() {
    static uint8_t data[90];
    int32_t len = 16;
    return Pelk_232_readcard(4, 1, 0, 0, kKey, &len, data);
}

const Exchange kExchanges[] = {
    {"version", 9, version},
    {"read 16 bytes", 22, read16},
};

// Times `n` exchanges; returns false when one failed.
bool measure(const Exchange& e, unsigned gap_ms, bool paced, int n) {
    // Paced, the simulator writes a byte and then waits its wire time, and the
    // pseudo-terminal delivers it at once: the acknowledgement takes one byte
    // time before the gap starts, and the reply's last byte arrives
    // reply_len - 1 byte times after its first.
    const double wire_us = paced ? kByteUs * static_cast<double>(e.reply_len) : 0;
    const double floor_us = gap_ms * 1000.0 + kSilenceUs + wire_us;
    std::vector<double> total_us, overhead_us;
    total_us.reserve(n);
    overhead_us.reserve(n);
    long allocations = 0;
    for (int i = 0; i < n; ++i) {
        const long before = t_allocations;
        t_counting = true;
        const auto t0 = Clock::now();
        const uint8_t result = e.run();
        const auto t1 = Clock::now();
        t_counting = false;
        allocations += t_allocations - before;
        if (result != 0) {
            std::fprintf(stderr, "%s: result %u\n", e.name, result);
            return false;
        }
        total_us.push_back(us_between(t0, t1));
        overhead_us.push_back(us_between(t0, t1) - floor_us);
    }
    char label[96];
    std::snprintf(label, sizeof label, "%s, %s: exchange", e.name, paced ? "paced" : "unpaced");
    char floor[64];
    std::snprintf(floor, sizeof floor, "floor %.3f ms", floor_us / 1000);
    report(label, total_us, floor);
    std::snprintf(label, sizeof label, "%s, %s: over the floor", e.name,
                  paced ? "paced" : "unpaced");
    report(label, overhead_us, "target median < 1 ms");
    std::printf("%-44s %.2f per exchange   (must be 0%s)\n", "  heap allocations, calling thread",
                static_cast<double>(allocations) / n,
                PKM_BENCH_COUNTS_MALLOC ? "" : "; operator new only under a sanitizer");
    std::fflush(stdout);
    return allocations == 0;
}

// Allocations made inside shared libraries (operator new from libstdc++,
// malloc from libc) must reach the counters, or the count of an exchange
// would prove nothing.
bool counting_works() {
    const long before = t_allocations;
    t_counting = true;
    std::string* s = new std::string(200, 'x');
    s->append(300, 'y');
    char* d = strdup("abc");
    t_counting = false;
    std::free(d);
    delete s;
    return t_allocations - before >= (PKM_BENCH_COUNTS_MALLOC ? 3 : 2);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = samples_arg(argc, argv, 30);
    const unsigned gap_ms = pkm::sim::Options{}.gap_ms;
    if (!counting_works()) {
        std::fprintf(stderr, "allocation counting does not see allocations\n");
        return 1;
    }

    pkm::test::PortDir dir;
    pkm::sim::Simulator sim;
    if (!sim.start()) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    dir.link(kPort, sim.device());
    if (Pelk_232_opencom(kPort) != 0) {
        std::fprintf(stderr, "Pelk_232_opencom failed\n");
        return 1;
    }
    // The first exchange pays for one-time set-up (thread start, page faults);
    // it is not what the figures are about.
    for (const Exchange& e : kExchanges) e.run();

    std::printf("exchange benchmark against the simulated reader (gap %u ms), %d samples each\n",
                gap_ms, n);
    bool ok = true;
    for (bool paced : {false, true}) {
        sim.set_paced(paced);
        for (const Exchange& e : kExchanges) ok = measure(e, gap_ms, paced, n) && ok;
    }
    Pelk_232_closecom();
    if (!ok) std::printf("FAILED: an exchange failed or allocated\n");
    return ok ? 0 : 1;
}
