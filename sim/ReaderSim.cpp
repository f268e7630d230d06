#include "sim/ReaderSim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "sim/pty.h"
#include "protocol/crc.h"
#include "protocol/frame.h"
#include "protocol/secrets.h"
#include "sim/ReaderModel.h"

namespace pkm::sim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace proto = pkm::protocol;

// A request that stops arriving for this long is abandoned.
constexpr auto kInterByte = 100ms;
// One byte at 19200 baud, 8N1: 10 bits.
constexpr auto kByteTime = std::chrono::nanoseconds(1'000'000'000LL * 10 / 19200);
// How long wait_requests() gives a trailing acknowledgement.
constexpr auto kAckGrace = 100ms;
// Longest payload a request may announce (the longest request is 65 bytes).
constexpr std::size_t kMaxPayload = proto::kMaxRequest - proto::kFrameOverhead;
// Length of the whole frame, overhead included; it stays within the 128 positions of a FrameMask.
constexpr std::size_t kOverlongSize = 100;
constexpr uint8_t kStale[] = {0x11, 0x22, 0x33};
constexpr uint8_t kWrongAckByte = 0xAA;

void nanosleep_until(Clock::time_point deadline) { std::this_thread::sleep_until(deadline); }

// Rounds up, so that a wait does not end just short of its deadline: 0.3 ms left gives 1, a
// deadline already past gives 0.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// A frame around `payload` (status included), with its length byte and
// checksum.
std::vector<uint8_t> build_frame(uint8_t code, const std::vector<uint8_t>& payload) {
    // Sized once: growing it by insert() makes GCC 12 warn falsely.
    std::vector<uint8_t> f(payload.size() + proto::kFrameOverhead - 2);
    f[0] = proto::kStart;
    f[1] = code;
    f[2] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), f.begin() + 3);
    // The checksum covers code, length and payload but not the start byte. With a one-byte payload
    // `f` holds 4 bytes here and 3 of them are summed; parse checks the same span.
    f.push_back(proto::crc8(f.data() + 1, f.size() - 1));
    f.push_back(proto::kEnd);
    return f;
}

}  // namespace

struct Simulator::Impl {
    explicit Impl(Options o)
        : options(o), model(o), gap_ms(std::max(o.gap_ms, kMinGapMs)), paced(o.paced) {}

    Options options;

    mutable std::mutex mu;  // everything below up to `io_mu`
    mutable std::condition_variable cv;
    ReaderModel model;
    std::vector<uint8_t> received;
    std::size_t handled = 0;
    std::size_t replies = 0;
    std::size_t acks = 0;
    std::size_t acks_at_answer = 0;  // `acks` when the last answer was done
    // (sent, lateness) of recent answers, oldest first; a minute's worth.
    struct Lateness {
        Clock::time_point sent;
        Clock::duration late;
        uint8_t code;
    };
    std::vector<Lateness> lateness;
    Fault fault = Fault::kNone;
    int fault_count = 0;
    bool paused_state = false;  // what the serving thread currently does
    bool hung = false;

    std::mutex io_mu;  // writes to the master and closing it
    std::unique_ptr<sim::PseudoTerminal> pty;

    std::atomic<unsigned> gap_ms;
    std::atomic<bool> paced;
    std::atomic<unsigned> late_ms{kLateMs};
    std::atomic<bool> late_from_request{false};
    std::atomic<bool> stop_flag{false};
    std::atomic<unsigned> split_pause_ms{25};
    std::atomic<unsigned> split_tail{1};

    // Noise at given times, sent by a thread of its own.
    std::mutex noise_mu;
    std::condition_variable noise_cv;
    std::vector<std::pair<Clock::time_point, std::vector<uint8_t>>> noise;  // by time
    bool noise_stop = false;
    std::thread noise_thread;

    void send_noise() {
        std::unique_lock<std::mutex> lock(noise_mu);
        while (!noise_stop) {
            if (noise.empty()) {
                noise_cv.wait(lock);
                continue;
            }
            const auto due = noise.front().first;
            if (Clock::now() < due) {
                noise_cv.wait_until(lock, due);
                continue;
            }
            const std::vector<uint8_t> bytes = noise.front().second;
            noise.erase(noise.begin());
            lock.unlock();
            if (write_out(bytes.data(), bytes.size())) trace(">", bytes.data(), bytes.size());
            lock.lock();
        }
    }
    void stop_noise() {
        {
            std::lock_guard<std::mutex> lock(noise_mu);
            noise_stop = true;
            noise.clear();
        }
        noise_cv.notify_all();
        if (noise_thread.joinable()) noise_thread.join();
        std::lock_guard<std::mutex> lock(noise_mu);
        noise_stop = false;
    }
    std::atomic<bool> hangup_flag{false};
    std::atomic<bool> pause_flag{false};

    std::string device;
    std::thread thread;
    bool running = false;

    // Serving thread only: bytes read but not yet consumed.
    std::vector<uint8_t> pending;
    std::vector<Clock::time_point> arrived;  // when each byte of `pending` was read
    Clock::time_point last_byte{};
    std::vector<uint8_t> junk;  // skipped bytes, for the trace
    bool closed = false;        // the master is closed (mirrors `hung`)

    // The pseudo-terminal object outlives a hang-up (only its master is
    // closed), so waking and sleeping work until stop().
    void wake() {
        if (pty) pty->wake();
    }
    // For the serving thread only, because `closed` is neither atomic nor locked.
    bool interrupted() const { return stop_flag.load() || hangup_flag.load() || closed; }

    void trace(const char* prefix, const uint8_t* bytes, std::size_t n, const proto::FrameMask& hidden = {}) {
        // Without a callback no line is built.
        if (options.trace == nullptr) return;
        std::string line(prefix);
        // Room for a space, two hex digits and the terminating zero.
        char hex[4];
        // The checksum is computed over the keys: it goes too.
        const std::size_t checksum = hidden.any() && n >= 2 ? n - 2 : n;
        for (std::size_t i = 0; i < n; ++i) {
            if ((i < hidden.size() && hidden.test(i)) || i == checksum) {
                line += " **";
            } else {
                std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
                line += hex;
            }
        }
        options.trace(line.c_str(), options.trace_ctx);
    }
    // Writes skipped bytes as one trace line. It runs before an acknowledgement or request is
    // traced, so the lines keep the order of arrival.
    void flush_junk() {
        if (junk.empty()) return;
        trace("< junk", junk.data(), junk.size());
        junk.clear();
    }

    // Reads what the line holds into `pending`, noting when it came. Returns
    // the count read (negative: no slave side at all).
    long read_into_pending() {
        uint8_t buf[512];
        const long got = pty->read_now(buf, sizeof buf);
        if (got > 0) {
            // Keeps the raw bytes, acknowledgements and junk included, apart from what parse
            // consumes.
            if (options.record) {
                std::lock_guard<std::mutex> lock(mu);
                received.insert(received.end(), buf, buf + got);
            }
            pending.insert(pending.end(), buf, buf + got);
            last_byte = Clock::now();
            // One time stamp for each byte, so `arrived` stays in step with `pending`; both must
            // grow and shrink together.
            arrived.insert(arrived.end(), static_cast<std::size_t>(got), last_byte);
        }
        return got;
    }

    // Sleeps to `deadline`; false when stopped or hung up meanwhile. Requests
    // that arrive meanwhile are read (not answered), so that their arrival
    // time is known.
    bool sleep_until(Clock::time_point deadline) {
        for (;;) {
            if (interrupted()) return false;
            const auto now = Clock::now();
            if (now >= deadline) return true;
            // While paused nothing is read, so new bytes stay in the line and only a wake-up or
            // the deadline matters.
            const bool reading = !pause_flag.load();
            if (pty->wait(reading, std::max(1, ms_until(deadline))) ==
                    sim::PseudoTerminal::Wait::kReady &&
                reading)
                read_into_pending();
        }
    }

    bool write_out(const uint8_t* data, std::size_t n) {
        // Held for the whole call, so bytes from send_raw cannot land inside an unpaced burst. A
        // paced burst takes the lock once for each byte.
        std::lock_guard<std::mutex> lock(io_mu);
        if (!pty || pty->closed()) return false;
        while (n > 0) {
            const long w = pty->write_now(data, n);
            if (w > 0) {
                data += w;
                n -= static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0) return false;
            // The library is not reading: wait for room, a little at a
            // time so that stop() and hang_up() are noticed.
            if (stop_flag.load() || hangup_flag.load()) return false;
            pty->wait_writable(50);
        }
        return true;
    }

    // Sends one burst, paced at the line rate when asked. `done` receives the
    // moment its last byte has left the wire (taken before tracing, so a slow
    // trace callback does not stretch the gap). False when interrupted or
    // failed.
    // The request being answered arrived at this moment (serving thread).
    Clock::time_point answering{};
    uint8_t answering_code = 0;

    bool send_burst(const std::vector<uint8_t>& bytes, Clock::time_point* done = nullptr,
                    const proto::FrameMask& hidden = {}) {
        if (!paced.load()) {
            if (!write_out(bytes.data(), bytes.size())) return false;
        } else {
            auto due = Clock::now();
            for (uint8_t b : bytes) {
                if (interrupted() || !write_out(&b, 1)) return false;
                due += kByteTime;
                nanosleep_until(due);
            }
        }
        const auto now = Clock::now();
        if (done != nullptr) *done = now;
        if (answering != Clock::time_point{}) {
            std::lock_guard<std::mutex> lock(mu);
            while (!lateness.empty() && now - lateness.front().sent > std::chrono::minutes(1))
                lateness.erase(lateness.begin());
            lateness.push_back({now, now - answering, answering_code});
        }
        trace(">", bytes.data(), bytes.size(), hidden);
        return true;
    }

    // Returns the fault for this request and uses up one count. After inject(f, 2) the next two
    // requests get f and the third gets kNone.
    Fault take_fault() {
        std::lock_guard<std::mutex> lock(mu);
        const Fault f = fault;
        if (fault_count > 0 && --fault_count == 0) fault = Fault::kNone;
        return f;
    }

    // Counts a request as dealt with, even when it stayed unanswered. The acknowledgement count is
    // noted here so that wait_requests can recognise one that comes later. An interrupted answer
    // does not get here and is not counted.
    void finish(bool replied) {
        std::lock_guard<std::mutex> lock(mu);
        ++handled;
        if (replied) ++replies;
        acks_at_answer = acks;
        cv.notify_all();
    }

    // Takes the line lock, so a write in progress ends first. `hung` is set only after the close,
    // which is what hang_up waits for.
    void close_master() {
        {
            std::lock_guard<std::mutex> lock(io_mu);
            if (pty) pty->close();
        }
        closed = true;
        std::lock_guard<std::mutex> lock(mu);
        hung = true;
        cv.notify_all();
    }

    void answer(const uint8_t* frame, std::size_t len, Clock::time_point arrival) {
        const uint8_t code = frame[1];
        const uint8_t* payload = frame + 3;
        const std::size_t n = frame[2];
        trace("<", frame, len, proto::secret_bytes(frame));

        answering = arrival;
        answering_code = code;
        const Fault f = take_fault();
        if (f == Fault::kSilence) return finish(false);
        if (f == Fault::kHangUp) {
            close_master();
            return finish(false);
        }
        Answer a;
        {
            std::lock_guard<std::mutex> lock(mu);
            a = model.handle(code, payload, n);
        }
        if (options.map_status) a.status = options.map_status(a.status);
        const auto gap = std::chrono::milliseconds(gap_ms.load());
        Clock::time_point sent;
        if (f == Fault::kStaleBefore) {
            if (!send_burst({std::begin(kStale), std::end(kStale)}, &sent)) return;
            if (!sleep_until(sent + gap)) return;
        }
        const auto late = std::chrono::milliseconds(late_ms.load());
        const bool from_request = late_from_request.load();
        if (f == Fault::kLateAck &&
            !sleep_until((from_request ? arrival : Clock::now()) + late))
            return;
        const std::vector<uint8_t> ack{f == Fault::kWrongAck ? kWrongAckByte : proto::kAck};
        if (!a.has_reply || f == Fault::kNoReply) {
            if (send_burst(ack)) finish(false);
            return;
        }
        std::vector<uint8_t> body{a.status};
        body.insert(body.end(), a.data.begin(), a.data.end());
        if (f == Fault::kShortReply) body.pop_back();
        if (f == Fault::kStatusOnly) body.resize(1);
        if (f == Fault::kLongReply) body.push_back(0x00);
        if (f == Fault::kOverlong) {
            const std::size_t real = body.size();
            body.resize(kOverlongSize - proto::kFrameOverhead);
            for (std::size_t i = real; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
        }
        std::vector<uint8_t> reply = build_frame(code, body);
        if (f == Fault::kBadChecksum) ++reply[reply.size() - 2];
        if (f == Fault::kBadStart) reply.front() = 0x00;
        if (f == Fault::kBadEnd) reply.back() = 0x00;
        const proto::FrameMask hidden = proto::secret_bytes(frame, reply.size());
        if (f == Fault::kMergedAck) {
            reply.insert(reply.begin(), ack.begin(), ack.end());
            if (send_burst(reply, nullptr, hidden << 1)) finish(true);
            return;
        }
        if (!send_burst(ack, &sent)) return;
        if (f == Fault::kForeignFrame) {
            std::vector<uint8_t> other(reply.size() - proto::kFrameOverhead, 0x00);
            for (std::size_t i = 1; i < other.size(); ++i) other[i] = static_cast<uint8_t>(0xEF + i);
            const uint8_t other_code = code == proto::kCmdReadCard ? proto::kCmdVersion : proto::kCmdReadCard;
            if (!sleep_until(sent + gap / 2) || !send_burst(build_frame(other_code, other))) return;
        }
        auto due = sent + gap;
        if (f == Fault::kLateReply) due = from_request ? std::max(due, arrival + late) : sent + late;
        if (!sleep_until(due)) return;
        if (f == Fault::kSplitReply && reply.size() > 1) {
            const std::size_t tail =
                std::min<std::size_t>(std::max(1u, split_tail.load()), reply.size() - 1);
            const std::vector<uint8_t> head(reply.begin(), reply.end() - static_cast<long>(tail));
            if (!send_burst(head, &sent, hidden)) return;
            if (!sleep_until(sent + std::chrono::milliseconds(split_pause_ms.load()))) return;
            reply.erase(reply.begin(), reply.end() - static_cast<long>(tail));
            if (send_burst(reply, nullptr, hidden >> head.size())) finish(true);
            return;
        }
        if (f == Fault::kReplyTwice) {
            if (!send_burst(reply, &sent, hidden)) return;
            finish(true);
            if (sleep_until(sent + std::chrono::milliseconds(kRepeatMs)))
                send_burst(reply, nullptr, hidden);
            return;
        }
        if (send_burst(reply, nullptr, hidden)) finish(true);
    }

    // Consumes what `pending` holds: requests are answered, other bytes
    // skipped. A partial frame stays until more bytes come or `expired`
    // (the inter-byte time-out) drops its start byte.
    void parse(bool expired) {
        std::size_t at = 0;
        while (at < pending.size() && !interrupted()) {
            const uint8_t b = pending[at];
            if (b != proto::kStart) {
                if (b == proto::kAck) {
                    flush_junk();
                    trace("<", &b, 1);
                    std::lock_guard<std::mutex> lock(mu);
                    ++acks;
                    cv.notify_all();
                } else {
                    junk.push_back(b);
                }
                ++at;
                continue;
            }
            const std::size_t avail = pending.size() - at;
            if (avail >= 3 && pending[at + 2] > kMaxPayload) {
                junk.push_back(b);  // no request is that long: not a start
                ++at;
                continue;
            }
            const std::size_t total =
                avail >= 3 ? pending[at + 2] + proto::kFrameOverhead : proto::kBufferSize;
            if (avail < total) {
                if (!expired) break;
                junk.push_back(b);
                ++at;
                expired = false;  // the rest of the bytes get their chance
                continue;
            }
            const uint8_t* frame = pending.data() + at;
            if (frame[total - 1] != proto::kEnd ||
                proto::crc8(frame + 1, total - 3) != frame[total - 2]) {
                // Not a frame after all (or a corrupted one, which gets no
                // answer): look for the next start byte inside it.
                junk.push_back(b);
                ++at;
                continue;
            }
            flush_junk();
            const std::vector<uint8_t> request(frame, frame + total);
            answer(request.data(), request.size(), arrived[at + total - 1]);
            answering = Clock::time_point{};
            at += total;
        }
        flush_junk();
        if (interrupted()) at = pending.size();
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        arrived.erase(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(at));
    }

    bool partial_frame() const { return !pending.empty() && pending.front() == proto::kStart; }

    // The serving thread's loop: look at the flags, report the pause state, wait, read and parse.
    // Every wake-up leads back to the top, where the flags are looked at again.
    void run() {
        for (;;) {
            if (stop_flag.load()) return;
            if (hangup_flag.load() && !closed) close_master();
            if (closed) {
                pending.clear();
                arrived.clear();
            }
            const bool is_hung = closed;
            const bool want_pause = pause_flag.load();
            {
                // Reported only between requests, so once a pause shows here no answer is still in
                // progress.
                std::lock_guard<std::mutex> lock(mu);
                if (paused_state != want_pause) {
                    paused_state = want_pause;
                    cv.notify_all();
                }
            }
            const bool reading = !is_hung && !want_pause;
            int timeout = -1;
            // A time-out is set only while a partial frame waits. If dropping its start byte
            // uncovers another start, the time left is already 0 and the next round drops that one
            // too.
            if (reading && partial_frame()) timeout = ms_until(last_byte + kInterByte);
            const auto r = pty->wait(reading, timeout);
            if (r == sim::PseudoTerminal::Wait::kWoken || !reading) continue;
            if (r == sim::PseudoTerminal::Wait::kReady) {
                const long got = read_into_pending();
                if (got > 0) {
                    parse(false);
                } else if (got < 0) {
                    // No slave open at all (cannot happen while we hold one):
                    // do not spin on it.
                    sleep_until(Clock::now() + 10ms);
                }
            } else if (partial_frame() && Clock::now() - last_byte >= kInterByte) {
                // The silence is measured again from the last byte, so a wait that ended early
                // does not cut off a slow request.
                parse(true);
            }
        }
    }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(options)) {}

Simulator::~Simulator() { stop(); }

// Opens a new pseudo-terminal and starts serving; false if already running or if none could be
// created. Counters and buffers start empty, while card, password, timing and an injected fault
// carry over from before.
bool Simulator::start() {
    Impl& d = *impl_;
    if (d.running) return false;
    auto pty = sim::PseudoTerminal::create();
    if (!pty) return false;
    d.device = pty->slave_path();
    {
        std::lock_guard<std::mutex> lock(d.io_mu);
        d.pty = std::move(pty);
    }
    {
        std::lock_guard<std::mutex> lock(d.mu);
        d.hung = false;
        d.paused_state = false;
        d.received.clear();
        d.handled = d.replies = d.acks = d.acks_at_answer = 0;
    }
    d.stop_flag = false;
    d.hangup_flag = false;
    d.pause_flag = false;
    d.pending.clear();
    d.arrived.clear();
    d.closed = false;
    // Started last, because the thread reads the fields set above without a lock.
    d.thread = std::thread([&d] { d.run(); });
    d.running = true;
    return true;
}

void Simulator::stop() {
    Impl& d = *impl_;
    if (!d.running) return;
    d.stop_noise();
    d.stop_flag = true;
    d.wake();
    d.thread.join();
    {
        std::lock_guard<std::mutex> lock(d.io_mu);
        d.pty.reset();
    }
    d.device.clear();
    d.running = false;
    std::lock_guard<std::mutex> lock(d.mu);
    d.cv.notify_all();
}

const std::string& Simulator::device() const { return impl_->device; }

void Simulator::inject_write_fault(WriteFault fault, int nth) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const bool armed = fault != WriteFault::kNone && nth > 0;
    impl_->model.write_fault = armed ? fault : WriteFault::kNone;
    impl_->model.writes_before_fault = armed ? nth - 1 : 0;
}

std::size_t Simulator::card_writes() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->model.card_writes;
}

// A count of 0 or less clears a pending fault; a new call replaces the one before.
void Simulator::inject(Fault fault, int count) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fault = count > 0 ? fault : Fault::kNone;
    impl_->fault_count = count > 0 ? count : 0;
}

void Simulator::set_gap_ms(unsigned ms) { impl_->gap_ms = std::max(ms, kMinGapMs); }
void Simulator::set_paced(bool paced) { impl_->paced = paced; }
void Simulator::set_late(unsigned ms, bool from_request) {
    impl_->late_ms = ms;
    impl_->late_from_request = from_request;
}
void Simulator::set_version(const std::array<uint8_t, 3>& version) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->model.version = version;
}
void Simulator::set_state(uint8_t state) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->model.state = state;
}

// Writes from the caller's thread, outside any request, so nothing is counted. Empty input or a
// stopped simulator is ignored.
void Simulator::send_raw(const std::vector<uint8_t>& bytes) {
    if (!impl_->running || bytes.empty()) return;
    if (impl_->write_out(bytes.data(), bytes.size()))
        impl_->trace(">", bytes.data(), bytes.size());
}

void Simulator::send_raw_after(unsigned ms, const std::vector<uint8_t>& bytes) {
    Impl& d = *impl_;
    if (!d.running || bytes.empty()) return;
    const auto due = Clock::now() + std::chrono::milliseconds(ms);
    {
        std::lock_guard<std::mutex> lock(d.noise_mu);
        auto it = d.noise.begin();
        while (it != d.noise.end() && it->first <= due) ++it;
        d.noise.insert(it, {due, bytes});
        if (!d.noise_thread.joinable()) d.noise_thread = std::thread([&d] { d.send_noise(); });
    }
    d.noise_cv.notify_all();
}

void Simulator::set_split(unsigned pause_ms, unsigned tail_bytes) {
    impl_->split_pause_ms = pause_ms;
    impl_->split_tail = tail_bytes;
}

void Simulator::pause_reading(bool paused) {
    Impl& d = *impl_;
    // start() clears this flag, so a pause set beforehand does not last into the run.
    d.pause_flag = paused;
    if (!d.running) return;
    d.wake();
    std::unique_lock<std::mutex> lock(d.mu);
    // Returns once the thread has taken up the new state, or after 5 s at most. An answer in
    // progress is finished first.
    d.cv.wait_for(lock, 5s, [&] { return d.paused_state == paused || d.hung; });
}

void Simulator::hang_up() {
    Impl& d = *impl_;
    if (!d.running) {
        std::lock_guard<std::mutex> lock(d.io_mu);
        if (d.pty) d.pty->close();
        return;
    }
    // The serving thread does the closing itself, as it may be waiting on the master; this call
    // only asks for it and waits up to 5 s.
    d.hangup_flag = true;
    d.wake();
    std::unique_lock<std::mutex> lock(d.mu);
    d.cv.wait_for(lock, 5s, [&] { return d.hung; });
}

CardMemory Simulator::card() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->model.card;
}

void Simulator::set_card(const CardMemory& card, std::optional<uint8_t> sak,
                         std::optional<uint16_t> atqa) {
    if (!valid_card_memory(card)) return;
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->model.card = card;
    impl_->model.sak = sak;
    impl_->model.atqa = atqa;
}

void Simulator::answer(std::optional<uint8_t>* sak, std::optional<uint16_t>* atqa) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    *sak = impl_->model.sak;
    *atqa = impl_->model.atqa;
}

void Simulator::set_card_present(bool present) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->model.card_present = present;
}

Key Simulator::password() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->model.password;
}

void Simulator::set_password(const Key& password) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->model.password = password;
}

bool Simulator::logged_on() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->model.logged_on;
}

// Stays empty unless options.record is set, and is cleared by start().
std::vector<uint8_t> Simulator::received() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->received;
}

void Simulator::clear_received() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->received.clear();
}

std::size_t Simulator::requests_handled() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->handled;
}

std::size_t Simulator::replies_sent() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->replies;
}

std::size_t Simulator::acks_received() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->acks;
}

// Waits until `n` requests in total have been handled since start(), not `n` more: with 2 done,
// asking for 3 waits for one. A negative time-out counts as 0.
bool Simulator::wait_requests(std::size_t n, int timeout_ms) const {
    const Impl& d = *impl_;
    std::unique_lock<std::mutex> lock(d.mu);
    if (!d.cv.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                       [&] { return d.handled >= n; }))
        return false;
    // Gives the acknowledgement of the last reply time to be counted. The result is true either
    // way, since some requests are not followed by one.
    d.cv.wait_for(lock, kAckGrace, [&] { return d.acks > d.acks_at_answer; });
    return true;
}

}  // namespace pkm::sim

namespace pkm::sim {

unsigned Simulator::longest_lateness_ms(unsigned within_ms, int code) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const auto now = Clock::now();
    Clock::duration longest{};
    for (const auto& l : impl_->lateness) {
        if (now - l.sent <= std::chrono::milliseconds(within_ms) && (code < 0 || l.code == code))
            longest = std::max(longest, l.late);
    }
    return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count());
}

}  // namespace pkm::sim
