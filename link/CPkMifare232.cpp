#include "CPkMifare232.h"

#include <cstring>
#include <iterator>

#include "link/ChunkSplitter.h"
#include "platform/platform.h"
#include "protocol/crc.h"

using pkm::link::ChunkSplitter;
namespace platform = pkm::platform;

namespace {
constexpr int kReadComWaitMs = static_cast<int>(pkm::link::kChunkWait.count());
constexpr int kWriteLimitMs = static_cast<int>(pkm::link::kWriteLimit.count());
constexpr platform::LineSettings kReaderLine{pkm::link::kLineBaud, pkm::link::kLineDataBits,
                                             platform::Parity::kNone, pkm::link::kLineStopBits};
constexpr unsigned kSettleMs = 100;
constexpr uint8_t kLineFailed = 2;

// What a forked child lets go of without freeing (see ForgetInherited),
// kept reachable so that a leak checker at the child's exit does not count
// it. One entry per inherited link a child forgets; past the last slot the
// objects are simply left.
struct Inherited {
    platform::Event* ready;
    platform::Event* taken;
    platform::Thread* thread;
};
Inherited g_Inherited[8];
std::atomic<unsigned> g_InheritedCount{0};
}  // namespace

CPkMifare232::CPkMifare232() noexcept
    : m_bOpen(0),
      m_hCom(nullptr),
      m_hRxReady(nullptr),
      m_hRxTaken(nullptr),
      m_nRxStatus(0),
      m_nRxCount(0),
      m_RxBuf{},
      m_hThread(nullptr),
      m_nPurgeGen(0),
      m_bFrameHandOff(false),
      m_nOffered(0),
      m_bOfferedWhole(false),
      m_tOfferedLast(),
      m_bCallerWaiting(false),
      m_nOwner(0) {}

CPkMifare232::~CPkMifare232() noexcept { ClosePort(); }

int CPkMifare232::OpenPort(int nPort) noexcept {
    char path[platform::kPortPathSize];
    if (!platform::resolve_port(nPort, path, sizeof path)) {
        // Already open still answers as such, whatever the number.
        return 0;
    }
    return OpenDevice(path, nullptr) == OpenFailure::kNone ? 1 : 0;
}

CPkMifare232::OpenFailure CPkMifare232::OpenDevice(const char* pPath,
                                                   pkm::platform::OpenError* pWhy) noexcept {
    platform::OpenError ignored = platform::OpenError::kNone;
    platform::OpenError& error = pWhy != nullptr ? *pWhy : ignored;
    error = platform::OpenError::kNone;
    // Held handles, not the open flag, say whether the link is in use: after
    // an Interrupt the flag is clear while the handles wait for ClosePort.
    if (m_hCom != nullptr) {
        if (!Inherited()) return OpenFailure::kAlreadyOpen;
        ForgetInherited();
    }

    // Everything is acquired into owning locals; the object takes ownership
    // only once nothing can fail any more, so an early return releases all.
    std::unique_ptr<platform::Event> ready = platform::Event::create();
    std::unique_ptr<platform::Event> taken = platform::Event::create();
    if (!ready || !taken) return OpenFailure::kResources;

    std::unique_ptr<platform::SerialPort> port = platform::SerialPort::open(pPath, &error);
    if (!port) return OpenFailure::kDevice;
    // Queue sizes, the event mask and read time-outs have no counterpart
    // here: the receiver times chunk boundaries itself.

    SetHandles(port.get(), ready.get(), taken.get());
    if (InitCom() == 0) {
        SetHandles(nullptr, nullptr, nullptr);
        return OpenFailure::kSettings;
    }
    // Bytes from before the open are no answer to anything. Purged here rather
    // than by the receiver when it first runs, which on a loaded machine may be
    // after the first request has gone out.
    m_hCom->flush_input();
    m_nOwner.store(platform::current_process());
    // Set before the receiver first runs: it loops only while the flag is set.
    m_bOpen.store(1);
    std::unique_ptr<platform::Thread> thread = platform::Thread::start(
        [](void* link) { RxThreadProc(static_cast<CPkMifare232*>(link)); }, this);
    if (!thread) {
        m_bOpen.store(0);
        m_nOwner.store(0);
        SetHandles(nullptr, nullptr, nullptr);
        return OpenFailure::kResources;
    }
    port.release();
    ready.release();
    taken.release();
    m_hThread = thread.release();

    platform::sleep_ms(kSettleMs);
    return OpenFailure::kNone;
}

int CPkMifare232::InitCom() {
    m_bOpen.store(0);
    m_nRxCount.store(0);
    if (!m_hCom->apply_line_settings(kReaderLine)) return 0;
    m_hCom->raise_rts_and_low_latency();
    return 1;
}

void CPkMifare232::SetHandles(platform::SerialPort* pCom, platform::Event* pReady,
                              platform::Event* pTaken) noexcept {
    std::lock_guard<std::mutex> lock(m_PurgeLock);
    m_hCom = pCom;
    m_hRxReady = pReady;
    m_hRxTaken = pTaken;
}

bool CPkMifare232::Inherited() const noexcept {
    const uint64_t owner = m_nOwner.load();
    return owner != 0 && owner != platform::current_process();
}

void CPkMifare232::ForgetInherited() noexcept {
    // No lock is taken: the purge lock, and the events' own locks, may have
    // been held by one of the parent's threads when it forked, and no thread
    // here will ever let go of them. For the same reason the events and the
    // receiver's thread object are left as they are (a few hundred bytes,
    // once per child): freeing a held lock, or joining a thread that does
    // not exist here, is not safe.
    m_bOpen.store(0);
    m_nOwner.store(0);
    if (m_hCom != nullptr) {
        m_hCom->forget_inherited();
        delete m_hCom;
    }
    m_hCom = nullptr;
    const unsigned slot = g_InheritedCount.fetch_add(1);
    // Their descriptors (a timer each, on Linux) are the parent's too;
    // this process's copies go.
    if (m_hRxReady != nullptr) m_hRxReady->forget_inherited();
    if (m_hRxTaken != nullptr) m_hRxTaken->forget_inherited();
    if (slot < std::size(g_Inherited)) g_Inherited[slot] = {m_hRxReady, m_hRxTaken, m_hThread};
    m_hRxReady = nullptr;
    m_hRxTaken = nullptr;
    m_hThread = nullptr;
}

void CPkMifare232::Interrupt() noexcept {
    // A child's interrupt would reach its parent's receiver through the
    // shared wake pipe.
    if (Inherited()) return;
    std::lock_guard<std::mutex> lock(m_PurgeLock);
    if (m_hCom == nullptr) return;
    m_bOpen.store(0);
    // Both events, so that neither a waiting caller nor a receiver holding a
    // chunk stays blocked.
    m_hRxTaken->set();
    m_hRxReady->set();
    m_hCom->wake();
}

int CPkMifare232::ClosePort() noexcept {
    if (m_hCom == nullptr) return 1;
    if (Inherited()) {
        ForgetInherited();
        return 1;
    }
    Interrupt();
    if (m_hThread != nullptr) {
        m_hThread->join();
        delete m_hThread;
        m_hThread = nullptr;
    }
    platform::SerialPort* com = m_hCom;
    platform::Event* ready = m_hRxReady;
    platform::Event* taken = m_hRxTaken;
    SetHandles(nullptr, nullptr, nullptr);
    m_nOwner.store(0);
    delete com;
    delete taken;
    delete ready;
    return 1;
}

int CPkMifare232::RxThreadProc(CPkMifare232* pLink) {
    platform::lower_current_thread_priority();
    pLink->ReceiveLoop();
    return 0;
}

void CPkMifare232::ReceiveLoop() {
    m_nRxStatus = 0;
    m_nRxCount.store(0);

    ChunkSplitter chunk(m_bFrameHandOff.load(std::memory_order_relaxed));
    const unsigned stall_ms = platform::test_receiver_stall_ms();
    uint32_t purge_seen;
    {
        std::lock_guard<std::mutex> lock(m_PurgeLock);
        purge_seen = m_nPurgeGen;
    }
    // A waiting caller was told when the chunk offered to it may end, and
    // closes it: we sleep until a byte comes (or the caller, giving up
    // first, nudges us to close it after all).
    bool caller_closes = false;
    // When we last set the caller's event to go off for this chunk.
    ChunkSplitter::Clock::time_point armed_at{};
    while (m_bOpen.load(std::memory_order_acquire) != 0) {
        const auto before = ChunkSplitter::Clock::now();
        platform::WaitResult wait = platform::WaitResult::kTimeout;
        // A whole answer past its quiet still gets a look (a wait of 0): only
        // a line with nothing waiting may close it.
        if (!chunk.complete(before)) {
            int64_t left_us = chunk.time_left(before).count();
            if (left_us > 0 && caller_closes) left_us = -1;
            wait = m_hCom->wait_readable(left_us);
        }
        if (wait == platform::WaitResult::kWoken) {
            // Closing (the loop ends), or nudged by a caller that gave up.
            caller_closes = false;
            continue;
        }

        bool failed = wait == platform::WaitResult::kLineFailure;
        bool fed = false;
        bool published = false;
        {
            std::lock_guard<std::mutex> lock(m_PurgeLock);
            if (m_nPurgeGen != purge_seen) {
                // WriteCom purged since we last looked: what we gathered is
                // from before its request and must not pass for the answer.
                chunk.reset();
                purge_seen = m_nPurgeGen;
            }
            // The caller took the chunk we offered: what comes next starts
            // a new one.
            if (chunk.size() != 0 && m_nOffered == 0) chunk.reset();
            if (chunk.size() == 0) armed_at = {};
            // One look at the clock serves the turn: the read takes no time
            // to speak of.
            const auto now = ChunkSplitter::Clock::now();
            // A receiver that wakes after the silence has already passed
            // (a loaded machine) must close the chunk before it reads: the
            // waiting bytes came after the silence and begin the next one.
            if (!failed && wait == platform::WaitResult::kReadable && chunk.room() != 0 &&
                !chunk.complete(now)) {
                const long n = m_hCom->read_some(m_RxBuf + chunk.size(), chunk.room());
                if (n < 0) {
                    failed = true;
                } else {
                    chunk.feed(static_cast<std::size_t>(n), now, m_RxBuf);
                    fed = n > 0;
                }
            }
            // On a line failure the bytes gathered before it still count.
            const bool quiet = wait == platform::WaitResult::kTimeout && chunk.quiet_ended(now);
            if (chunk.size() != 0 && (failed || quiet || chunk.complete(now))) {
                m_nRxStatus = 0;
                m_nRxCount.store(static_cast<uint32_t>(chunk.published_size()),
                                 std::memory_order_release);
                chunk.reset();
                published = true;
            }
            // Offered to a caller: one that waits is told when the chunk may
            // end (its event goes off then, without waking us), and closes
            // it itself; should it give up first, we close it after all.
            m_nOffered = static_cast<uint32_t>(chunk.size());
            m_bOfferedWhole = chunk.whole();
            m_tOfferedLast = chunk.last();
            caller_closes = chunk.size() != 0 && m_bCallerWaiting && chunk.ends_at() > now;
            // The caller's event may go off early (the caller then sets it
            // again itself, for the chunk as it is then), never late. So a
            // chunk that is not a whole answer, whose end moves on with each
            // byte of a paced burst, sets it once, and again only once that
            // time has passed; a whole answer, which ends sooner, at once.
            if (caller_closes &&
                (chunk.whole() || !(armed_at > now && armed_at <= chunk.ends_at()))) {
                m_hRxReady->set_at(chunk.ends_at());
                armed_at = chunk.ends_at();
            }
        }
        // Test hook: a receiver that falls behind after each read.
        if (stall_ms != 0 && fed && !published) platform::sleep_ms(stall_ms);
        if (published) {
            m_hRxReady->set();
            m_hRxTaken->wait(-1);
            m_hRxTaken->reset();
        }
        if (failed) {
            // The device is gone. Stop for good (no busy loop on a dead
            // descriptor); the link stays open until ClosePort.
            if (m_bOpen.load(std::memory_order_acquire) != 0) {
                m_nRxStatus = kLineFailed;
                m_hRxReady->set();
            }
            return;
        }
    }
}

uint8_t CPkMifare232::ReadCom(uint8_t* pBuf, uint32_t* pLen) noexcept {
    if (Inherited()) return 1;
    return TakeChunk(pBuf, pLen,
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadComWaitMs),
                     false);
}

uint8_t CPkMifare232::TakeChunk(uint8_t* pBuf, uint32_t* pLen,
                                std::chrono::steady_clock::time_point tDeadline,
                                bool bStickyFailure) noexcept {
    if (m_bOpen.load() == 0) return 1;
    *pLen = 0;
    bool woken = false;
    std::unique_lock<std::mutex> lock(m_PurgeLock);
    for (;;) {
        m_bCallerWaiting = false;
        // Reset under the lock, before the tests: the receiver publishes or
        // offers under it and only then sets the event (or arms it), so a
        // chunk handed over at any moment is either seen here or ends the
        // wait. Interrupt clears the open flag before it sets the event.
        m_hRxReady->reset();
        if (m_bOpen.load() == 0) return 1;
        uint32_t count = m_nRxCount.load(std::memory_order_acquire);
        if (count != 0) {
            *pLen = count;
            std::memcpy(pBuf, m_RxBuf, count);
            const uint8_t status = m_nRxStatus.load();  // before the receiver may go on
            m_nRxCount.store(0, std::memory_order_release);
            lock.unlock();
            m_hRxTaken->set();
            return status;
        }
        const auto now = std::chrono::steady_clock::now();
        // A chunk whose quiet or silence has passed while the receiver
        // sleeps on the line: closed and taken here. A byte already waiting
        // keeps a whole answer open, as it would for the receiver.
        if (ChunkSplitter::ends(m_nOffered, m_bOfferedWhole, m_tOfferedLast, now,
                                [this] { return m_hCom->input_waiting(); })) {
            count = m_nOffered < ChunkSplitter::kPublished
                        ? m_nOffered
                        : static_cast<uint32_t>(ChunkSplitter::kPublished);
            *pLen = count;
            std::memcpy(pBuf, m_RxBuf, count);
            m_nOffered = 0;  // the receiver starts a new chunk
            return 0;
        }
        // Woken without a chunk (or, sticky, at any look): the receiver
        // stopped on a line failure.
        if ((woken || bStickyFailure) && m_nRxStatus.load() == kLineFailed) return kLineFailed;
        if (now >= tDeadline) {
            GiveUpOffer();
            return 4;
        }
        if (m_nOffered != 0) {
            // Wake when the offered chunk may end: at its quiet or silence,
            // or, a byte already waiting behind a whole answer, at its
            // silence, should the receiver not have gathered that byte
            // by then.
            const auto last = m_tOfferedLast;
            const auto quiet_end = last + ChunkSplitter::kQuiet;
            m_hRxReady->set_at(m_bOfferedWhole && now < quiet_end ? quiet_end
                                                                  : last + ChunkSplitter::kSilence);
        }
        m_bCallerWaiting = true;
        lock.unlock();
        const bool set = m_hRxReady->wait_until(tDeadline);
        lock.lock();
        woken = true;
        if (!set) {
            m_bCallerWaiting = false;
            m_hRxReady->reset();
            GiveUpOffer();
            return 4;
        }
    }
}

void CPkMifare232::GiveUpOffer() noexcept {
    // A chunk offered to us that we did not take: the receiver, asleep on
    // the line, is to close it after all.
    if (m_nOffered != 0) m_hCom->nudge();
}

uint8_t CPkMifare232::DropStale() noexcept {
    if (m_bOpen.load() == 0) return 1;
    std::lock_guard<std::mutex> lock(m_PurgeLock);
    // Whatever the receiver is gathering is dropped at its next look (it
    // compares the generation before it publishes), and so is what waits
    // in the port.
    ++m_nPurgeGen;
    m_hCom->flush_input();
    m_nOffered = 0;
    if (m_nRxCount.load(std::memory_order_acquire) != 0) {
        m_nRxCount.store(0, std::memory_order_release);
        m_hRxTaken->set();
    }
    return m_nRxStatus.load() == kLineFailed ? kLineFailed : 0;
}

uint32_t CPkMifare232::WriteCom(const uint8_t* pData, uint32_t nLen) noexcept {
    if (m_hCom == nullptr || pData == nullptr || m_bOpen.load() == 0 || Inherited()) return 0;
    {
        std::lock_guard<std::mutex> lock(m_PurgeLock);
        ++m_nPurgeGen;
        m_hCom->flush_input();
        m_nOffered = 0;
    }
    if (nLen == 0) return 0;
    return static_cast<uint32_t>(m_hCom->write(pData, nLen, kWriteLimitMs));
}

uint8_t CPkMifare232::Crc8(uint8_t nByte, uint8_t nCrc) {
    return pkm::protocol::kCrc8Table.entry[nByte ^ nCrc];
}

uint8_t CPkMifare232::GetCrc(const uint8_t* pData, int nStart, int nCount) noexcept {
    uint8_t crc = 0;
    for (int i = 0; i < nCount; ++i) crc = Crc8(pData[nStart + i], crc);
    return crc;
}
