/*
 * CPkMifare232 — the serial link to the card reader.
 *
 * One object owns one serial port, the receiver thread that reads from it
 * and the two events through which received bytes are handed over. Bytes
 * arrive as chunks: a burst that ended with 20 ms of silence, or 128 bytes,
 * cut to at most 96 bytes. The reader's one-byte acknowledgement and its
 * reply frame therefore arrive as two chunks. (The library's own link also
 * ends a chunk 2 ms after it became a whole acknowledgement or frame; see
 * "Timing" in PkMifare232.h. A link object of an application does not.)
 *
 * Processes: a link belongs to the process that opened it. In a child made
 * by fork(), the inherited link counts as closed: ReadCom returns 1,
 * WriteCom 0, and ClosePort (also the destructor at the child's exit) only
 * closes the child's copies of the descriptors, leaving the parent's line,
 * settings and exclusive lock as they are. OpenPort in the child first lets
 * go of the inherited copy in the same way.
 *
 * Threading: one application thread at a time may call OpenPort, ClosePort,
 * ReadCom and WriteCom (the receiver is internal); the object has no lock
 * of its own for them. (The library's exported functions serialize on a
 * lock of their own, and use an internal receive that also drops and skips
 * stale input; ReadCom and WriteCom behave as documented here.) GetCrc and
 * WriteRecord use no link state and work on a closed link, from any
 * thread.
 * No member function throws. ReadCom and WriteCom do not allocate.
 *
 * Port numbers map to devices as described in PkMifare232.h ("Ports").
 */
#ifndef CPKMIFARE232_H
#define CPKMIFARE232_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "PkMifare232Export.h"

namespace pkm {
struct LinkAccess;
namespace platform {
enum class OpenError;
class SerialPort;
class Event;
class Thread;
}  // namespace platform
}  // namespace pkm

class PKM_API CPkMifare232 {
public:
    /* Constructs a closed link. */
    CPkMifare232() noexcept;
    /* Closes the link if it is still open, so that no receiver thread
     * outlives the object (or the library, when it is unloaded). */
    ~CPkMifare232() noexcept;

    CPkMifare232(const CPkMifare232 &) = delete;
    CPkMifare232 &operator=(const CPkMifare232 &) = delete;

    /* Opens port nPort exclusively at 19200 baud, 8 data bits, no parity,
     * one stop bit, raw, no flow control, RTS on, and starts the receiver.
     * Sleeps 100 ms before returning so the line can settle.
     * Returns 1 when opened; 0 when the link is already open (left
     * untouched), the port does not exist or is held by another program or
     * link object, or the line settings cannot be applied. A failed open
     * releases everything it acquired. */
    int OpenPort(int nPort) noexcept;

    /* Stops the receiver and closes the port. Returns 1, always; closing a
     * closed link does nothing. Returns as soon as the receiver has ended
     * (it is woken, not polled). */
    int ClosePort() noexcept;

    /* Takes the waiting chunk, or the next to arrive within 1000 ms, into
     * pBuf (room for 96 bytes) and stores its length at *pLen.
     * Returns 0: a chunk was taken, *pLen = 1..96;
     *         1: the link is not open, *pLen not written;
     *         2: the line failed (device gone) while waiting, *pLen = 0;
     *            the receiver has stopped, later calls return 4 until the
     *            link is closed and opened again;
     *         4: nothing arrived within 1000 ms, *pLen = 0. */
    uint8_t ReadCom(uint8_t *pBuf, uint32_t *pLen) noexcept;

    /* Discards unread input (including a chunk still being gathered, but
     * not a published chunk that waits for ReadCom), then sends nLen bytes.
     * Returns nLen when all were handed to the line; 0 when the link is
     * closed, pData is null, nLen is 0, or the write could not finish
     * within 40 ms (its unsent rest is discarded). */
    uint32_t WriteCom(const uint8_t *pData, uint32_t nLen) noexcept;

    /* CRC-8/MAXIM (reflected polynomial 0x8C, initial 0) of the nCount bytes
     * starting nStart bytes after pData; 0 when nCount <= 0. Frames use
     * nStart 1 and nCount = payload length + 2. */
    uint8_t GetCrc(const uint8_t *pData, int nStart, int nCount) noexcept;

    /* Appends one line to "log.txt" in the current directory:
     * "w-HH:MM:SS ms\t" (bWrite nonzero) or "r-HH:MM:SS ms\t", then each
     * byte as two upper-case hex digits and two spaces, then CR LF. Prints
     * "\nCan't open file log.txt" to standard output when the file cannot
     * be opened. Not used by the library's own command path. */
    void WriteRecord(const uint8_t *pData, uint32_t nLen, int bWrite) noexcept;

private:
    friend struct pkm::LinkAccess;  // the library's own exchange, below

    uint8_t Crc8(uint8_t nByte, uint8_t nCrc);
    int InitCom();
    static int RxThreadProc(CPkMifare232 *pLink);
    void ReceiveLoop();

    /* For the library's own command exchange only (see LinkAccess.h). */
    /* OpenPort on a device path, with the reason it failed: what the
     * device said in *pWhy (when given) for kDevice. */
    enum class OpenFailure { kNone, kAlreadyOpen, kResources, kDevice, kSettings };
    OpenFailure OpenDevice(const char *pPath, pkm::platform::OpenError *pWhy) noexcept;
    /* Drops a published chunk and bytes being gathered. 0, or 1 (not
     * open), or 2 (the receiver stopped on a line failure). */
    uint8_t DropStale() noexcept;
    /* ReadCom with a deadline: 0 (chunk), 1 (not open, or closed while
     * waiting), 2 (line failure, also one that happened earlier when
     * bStickyFailure), 4 (deadline passed). */
    uint8_t TakeChunk(uint8_t *pBuf, uint32_t *pLen, std::chrono::steady_clock::time_point tDeadline,
                      bool bStickyFailure) noexcept;
    /* Ends a running exchange from another thread: clears the open flag and
     * wakes every waiter, but frees nothing; ClosePort does that later. */
    void Interrupt() noexcept;
    /* A caller that leaves ReadCom without the chunk offered to it hands
     * its closing back to the receiver (under m_PurgeLock). */
    void GiveUpOffer() noexcept;
    void SetHandles(pkm::platform::SerialPort *pCom, pkm::platform::Event *pReady,
                    pkm::platform::Event *pTaken) noexcept;
    /* True in a process other than the one that opened the link (a forked
     * child): the line, its lock and the receiver are the opener's. */
    bool Inherited() const noexcept;
    /* In such a child: closes the child's copies of the port's descriptors
     * and marks the link closed, touching neither the line nor any lock. */
    void ForgetInherited() noexcept;

    /* Nonzero while open and the receiver is meant to run. */
    std::atomic<int32_t> m_bOpen;
    pkm::platform::SerialPort *m_hCom;
    /* Manual-reset events of the chunk hand-off. */
    pkm::platform::Event *m_hRxReady;
    pkm::platform::Event *m_hRxTaken;
    /* 0 normal, 2 the receiver stopped on a line failure (for good). Written
     * before m_nRxCount is published. */
    std::atomic<uint8_t> m_nRxStatus;
    /* Length of the published chunk; 0 when none waits. Release/acquire
     * order publishes m_RxBuf and m_nRxStatus with it. */
    std::atomic<uint32_t> m_nRxCount;
    uint8_t m_RxBuf[512];
    pkm::platform::Thread *m_hThread;

    /* Purge hand-shake with the receiver: WriteCom bumps the generation and
     * flushes input under the lock, so a chunk the receiver was gathering
     * from before the request is dropped rather than published. Also held
     * while the handles are set or cleared, so that Interrupt, called from
     * another thread, never uses one being freed. */
    std::mutex m_PurgeLock;
    uint32_t m_nPurgeGen;

    /* Library-internal (LinkAccess): also end a chunk after a short quiet
     * once it is a whole answer. Off for an application's own link; read by
     * the receiver when it starts, so it takes effect at the next OpenPort. */
    std::atomic<bool> m_bFrameHandOff;

    /* The chunk the receiver is gathering, offered to a caller waiting in
     * ReadCom (all under m_PurgeLock): the caller closes it itself once its
     * quiet or silence has passed, so the receiver sleeps on the line and
     * only the caller wakes at that moment. m_nOffered is its size, 0 when
     * none; the caller sets it to 0 when it takes the chunk. */
    uint32_t m_nOffered;
    bool m_bOfferedWhole;
    std::chrono::steady_clock::time_point m_tOfferedLast;
    /* A caller waits in ReadCom. */
    bool m_bCallerWaiting;

    /* The process that opened the link; 0 while closed. */
    std::atomic<uint64_t> m_nOwner;
};

#endif /* CPKMIFARE232_H */
