// Command exchanges against the simulated reader: how much time the library
// adds to the protocol's own floor, with and without frame hand-off, and how
// many heap allocations an exchange makes on the calling thread.
//
// Floor of an exchange with a reply: the simulator's gap after its
// acknowledgement, then the wait that ends the reply's chunk: 20 ms of
// silence, or with frame hand-off the 2 ms quiet after a whole frame; when
// the simulator is paced, plus the wire time of the acknowledgement and the
// reply (10 bits a byte at 19200 baud). Overhead is the time above that
// floor: hand-offs between threads, the check and the final acknowledgement.
//
// "library" runs the exported functions (the library's own link, hand-off
// on); "link, silence only" and "link, hand-off" run the same exchange on a
// link object of the benchmark's own, with the hand-off switched off and on.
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

#include "CPkMifare232.h"
#include "link/LinkAccess.h"
#include "PkMifare232.h"
#include "PortDir.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/requests.h"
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
constexpr int kOwnPort = 4;
constexpr double kSilenceUs = 20000;
constexpr double kQuietUs = 2000;
constexpr double kByteUs = 1e6 * 10 / 19200;
const uint8_t kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

namespace proto = pkm::protocol;

// The exchange's line on the benchmark's own link object, as the library
// runs it on its own.
class OwnLine final : public proto::Transport {
public:
    explicit OwnLine(CPkMifare232& link) : link_(link) {}
    uint8_t drop_stale() override { return pkm::LinkAccess::drop_stale(link_); }
    uint32_t send(const uint8_t* data, uint32_t len) override { return link_.WriteCom(data, len); }
    uint8_t receive(uint8_t* buf, uint32_t* len, bool fresh) override {
        if (fresh) deadline_ = Clock::now() + std::chrono::milliseconds(1000);
        return pkm::LinkAccess::take_chunk(link_, buf, len, deadline_);
    }

private:
    CPkMifare232& link_;
    Clock::time_point deadline_{};
};

CPkMifare232* g_own = nullptr;  // set while the own link is measured
proto::History g_own_history;

uint8_t on_own_link(const proto::Variant& v, const uint8_t* frame, std::size_t len) {
    OwnLine line(*g_own);
    uint8_t reply[proto::kBufferSize];
    uint32_t reply_len = 0;
    return proto::run_exchange(line, v, frame, len, reply, &reply_len, g_own_history);
}

struct Exchange {
    const char* name;
    std::size_t reply_len;  // bytes of the simulator's reply frame
    uint8_t (*library)();
    uint8_t (*own)();
};

uint8_t version() {
    uint8_t ver[3];
    return Pelk_232_getdvver(ver);
}
uint8_t own_version() {
    uint8_t frame[proto::kBufferSize];
    return on_own_link(proto::variant::kVersion, frame, proto::request::version(frame));
}

uint8_t read16() {
    static uint8_t data[90];
    int32_t len = 16;
    return Pelk_232_readcard(4, 1, 0, 0, kKey, &len, data);
}
uint8_t own_read16() {
    uint8_t frame[proto::kBufferSize];
    return on_own_link(proto::variant::kReadCard, frame,
                       proto::request::read_card(4, 1, 0, 0, kKey, 16, frame));
}

const Exchange kExchanges[] = {
    {"version", 9, version, own_version},
    {"read 16 bytes", 22, read16, own_read16},
};

enum class Mode { kLibrary, kSilence, kHandOff };
const char* mode_name(Mode m) {
    return m == Mode::kLibrary   ? "library"
           : m == Mode::kSilence ? "link, silence only"
                                 : "link, hand-off";
}

// Times `n` exchanges; returns false when one failed or allocated. Stores
// the median in *median_us.
bool measure(const Exchange& e, Mode mode, unsigned gap_ms, bool paced, int n, double* median_us) {
    // Paced, the simulator writes a byte and then waits its wire time, and the
    // pseudo-terminal delivers it at once: the acknowledgement takes one byte
    // time before the gap starts, and the reply's last byte arrives
    // reply_len - 1 byte times after its first.
    const double wire_us = paced ? kByteUs * static_cast<double>(e.reply_len) : 0;
    const double silence_floor_us = gap_ms * 1000.0 + kSilenceUs + wire_us;
    const double floor_us =
        mode == Mode::kSilence ? silence_floor_us : gap_ms * 1000.0 + kQuietUs + wire_us;
    std::vector<double> total_us, overhead_us;
    total_us.reserve(n);
    overhead_us.reserve(n);
    long allocations = 0;
    for (int i = 0; i < n; ++i) {
        const long before = t_allocations;
        t_counting = true;
        const auto t0 = Clock::now();
        const uint8_t result = mode == Mode::kLibrary ? e.library() : e.own();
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
    std::vector<double> sorted = total_us;
    std::sort(sorted.begin(), sorted.end());
    *median_us = percentile(sorted, 50);
    char label[96];
    std::snprintf(label, sizeof label, "%s, %s, %s", e.name, paced ? "paced" : "unpaced",
                  mode_name(mode));
    char floor[96];
    std::snprintf(floor, sizeof floor, "floor %.3f ms; %.2f x gap+20 ms+wire", floor_us / 1000,
                  *median_us / silence_floor_us);
    report(label, total_us, floor);
    report("  over its floor", overhead_us, "target median < 1 ms");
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
    dir.link(kOwnPort, sim.device());

    std::printf("exchange benchmark against the simulated reader (gap %u ms), %d samples each\n",
                gap_ms, n);
    bool ok = true;
    double unpaced_version_us = 0;
    for (Mode mode : {Mode::kLibrary, Mode::kSilence, Mode::kHandOff}) {
        CPkMifare232 own;
        if (mode == Mode::kLibrary) {
            if (Pelk_232_opencom(kPort) != 0) {
                std::fprintf(stderr, "Pelk_232_opencom failed\n");
                return 1;
            }
        } else {
            pkm::LinkAccess::set_frame_handoff(own, mode == Mode::kHandOff);
            if (own.OpenPort(kOwnPort) != 1) {
                std::fprintf(stderr, "OpenPort failed\n");
                return 1;
            }
            g_own = &own;
            g_own_history = {};
        }
        // The first exchange pays for one-time set-up (thread start, page
        // faults); it is not what the figures are about.
        for (const Exchange& e : kExchanges) mode == Mode::kLibrary ? e.library() : e.own();
        for (bool paced : {false, true}) {
            sim.set_paced(paced);
            for (const Exchange& e : kExchanges) {
                double median = 0;
                ok = measure(e, mode, gap_ms, paced, n, &median) && ok;
                if (mode == Mode::kLibrary && !paced && &e == &kExchanges[0])
                    unpaced_version_us = median;
            }
        }
        if (mode == Mode::kLibrary) {
            Pelk_232_closecom();
        } else {
            own.ClosePort();
            g_own = nullptr;
        }
    }
    const double ratio = unpaced_version_us / (gap_ms * 1000.0 + kSilenceUs);
    std::printf(
        "version, unpaced, library: median %.3f ms = %.2f x (gap + 20 ms)   (target <= 0.70)\n",
        unpaced_version_us / 1000, ratio);
    if (ratio > 0.7) ok = false;
    if (!ok) std::printf("FAILED: an exchange failed, allocated, or missed its target\n");
    return ok ? 0 : 1;
}
