/*
 * PkMifare232 — driver for a contactless card reader on a serial line
 * (RS-232, 19200 baud, 8N1).
 *
 * The 14 Pelk_232_* functions below all work on the library's one link
 * object; for several readers, see "Several readers: handles" further down.
 * Every function returns a one-byte result code; 0 is success:
 *
 *   0    success
 *   1    the link is not open, or was closed (by Pelk_232_closecom on another
 *        thread) while the command ran
 *   2    the reply frame is malformed (start/end byte or checksum), for the
 *        status-returning commands; or the line failed (device gone, see
 *        below)
 *   3    the request was not written in full within 40 ms
 *   4    no answer from the reader within 1000 ms
 *   6    the acknowledgement or reply has the wrong length, or a wrong
 *        acknowledgement byte; for the "checking" commands and for
 *        lightbeep/sleep every receive failure collapses into 6
 *   7    arguments out of range (readcard/writecard; a block number
 *        outside 0..65535 for readcard/writecard/changepwd), or a null
 *        pointer
 *   255  wrong acknowledgement byte (reset, lightbeep, sleep); malformed
 *        reply or refused request (version, state, logon, initdvpwd)
 *   other  the reader's own status byte, returned unchanged by the
 *        status-returning commands (changedvpwd, getcardtype, changepwd,
 *        writecard, readcard). Reader status values share this code space.
 *
 * Kinds of command, which decide how failures are reported:
 *   acknowledgement-only: resetdv, lightbeepdv, sleepdv
 *   checking (status must be 0, else 255): getdvver, getdvstate, logondv,
 *            initdvpwd
 *   status-returning: changedvpwd, getcardtype, changepwd, writecard,
 *            readcard
 *
 * Ports: Pelk_232_opencom(n) opens the device named "com<n>". On Windows
 * that is \\.\COM<n>, the device namespace, so that COM10 and above open
 * too (COM1 to COM255). Elsewhere:
 *   - if the environment variable PKMIFARE232_PORT_DIR is set, the file
 *     "com<n>" in that directory (typically a symlink to /dev/ttyUSB0, or to
 *     a pseudo-terminal of the simulator);
 *   - otherwise /dev/com<n> if it exists (for example a udev symlink);
 *   - otherwise /dev/ttyS<n-1> (com1 is ttyS0).
 *   Negative numbers and numbers that map to no device fail to open. The port
 *   is opened exclusively: a port held by another program, or by another link
 *   object of this process, cannot be opened.
 *
 * Threading: the functions may be called from any thread. They take turns
 * in the order they were called, so a call made while others run or wait
 * waits for those, and for no call made after it. Each call blocks until
 * its exchange ends: at most about 2.1 s for a command with a reply, plus
 * the light-and-beep wait for Pelk_232_lightbeepdv (longer while answers to
 * earlier requests are owed, see below); Pelk_232_opencom takes about
 * 100 ms. Pelk_232_closecom goes ahead of every call that waits for its
 * turn, and does not wait for a running command: it ends it at once (that
 * command returns 1, also one in its light-and-beep wait), then closes. So
 * it returns within one exchange's bound, however many threads open, close
 * and command the link meanwhile; the calls that waited then run in their
 * order (on the closed link they return 1). Closing a closed link, or
 * closing from two threads at once, is harmless. No function allocates,
 * logs, or throws.
 *
 * Processes: the link belongs to the process that opened it. In a child
 * made by fork(), the functions answer 1 (not open) without touching the
 * line; Pelk_232_closecom, and the library's clean-up when the child exits,
 * only close the child's copies of the port's descriptors, so the parent's
 * link goes on working and its port stays held. A child may open a port of
 * its own (not the parent's: that one is held).
 *
 * A lost device (unplugged adapter, line failure): the command waiting at
 * that moment gets 2 (resetdv and the status-returning commands) or 6 (the
 * others); every later command gets the same at once, without sending
 * anything, until the link is closed and opened again. A request that can
 * no longer be written at the moment of the loss gives 3.
 *
 * What a result guarantees (late, lost and stray answers):
 *   - 0 means the reader accepted this very request: a success is never
 *     built from an answer to an earlier request, nor from line noise. The
 *     C functions keep their contract, so check *pLen: Pelk_232_readcard
 *     reports as many data bytes as the reply carried (fewer or more than
 *     were wanted), and Pelk_232_getcardtype answers a status-only reply
 *     with its status, 0 included, without writing pType and pInfo (fill
 *     them before the call if you must tell).
 *   - Whose answer is whose: an answer belongs to the oldest request that
 *     may still owe it. A request whose acknowledgement or reply has not
 *     come is remembered for 4 s after it was sent; a reply goes to the
 *     oldest remembered request of its own command, and is taken for the
 *     new request only when no older request of that command can still owe
 *     one and an acknowledgement came after the new request. Where that
 *     cannot be told the call fails with 6, never 0, and the next request
 *     of that command is held back (not sent; 6 after up to 1 s) until the
 *     doubtful answers have come or their 4 s have passed. Other commands
 *     go through meanwhile.
 *   - What it costs: while answers are owed a call can take longer than
 *     2.1 s (its time limits start again with each owed answer that comes;
 *     up to 25 ms more for answers that came between calls; about 1 s more
 *     for another command while a lost request is remembered). A request
 *     that is never answered, or whose reply was lost to noise, makes calls
 *     of its command fail for up to 5 s; a wrong checksum, a reply of the
 *     wrong length, an acknowledgement merged with the reply, stray bytes,
 *     a reply split by a pause or a noise byte in the reply's place costs
 *     the one call it hits, and a late answer the one call it is late for.
 *   - What remains: a reply more than 4 s late can be taken by a later
 *     request of the same command (never by another command's), and an
 *     acknowledgement that late can decide a later resetdv, lightbeepdv or
 *     sleepdv. A reader that answers requests of one command out of order
 *     can be misread the same way. A reader that answers each request
 *     within 1 s and in order never meets either.
 *
 * Null pointers: a null output, key or data pointer gives 7 before anything
 * is sent (after the link check); Pelk_232_writecard with nLen 0 accepts a
 * null pData.
 *
 * Keys and passwords are always 6 bytes and are sent masked; no argument is
 * modified. Output buffers are written only on success, except where noted.
 *
 * Timing: the reader's acknowledgement and its reply are each taken as soon
 * as they are whole (the lone byte 0x55; a frame whose start byte, length
 * byte, checksum and end byte agree) and the line has then been quiet for
 * 2 ms; anything else is taken after 20 ms of silence. For a reader that
 * does not keep its timing:
 *   - a reply sent sooner than 20 ms after the acknowledgement is taken;
 *   - bytes that trail a whole reply after a pause are not part of it: the
 *     reply is accepted, and the trailing bytes are a stale chunk that the
 *     next command drops before its request; only bytes still trailing in
 *     after that request has gone out cost that command;
 *   - an acknowledgement and reply sent as one burst fail with 6: a burst
 *     is never split. Bytes that follow a whole answer within the same
 *     burst make it fail too.
 * CPkMifare232 used directly chunks by 20 ms of silence only.
 */
#ifndef PKMIFARE232_H
#define PKMIFARE232_H

#include <stddef.h>
#include <stdint.h>

#include "PkMifare232Export.h"

/* The library's version, as this header describes it; pkm_version() gives
 * the version of the library actually loaded. */
#define PKM_VERSION_MAJOR 1
#define PKM_VERSION_MINOR 0
#define PKM_VERSION_PATCH 0
#define PKM_VERSION_STRING "1.1.0"
/* One number that grows with each version: 10000 * major + 100 * minor +
 * patch. */
#define PKM_VERSION_NUMBER \
    (PKM_VERSION_MAJOR * 10000 + PKM_VERSION_MINOR * 100 + PKM_VERSION_PATCH)

/* Result codes, as named constants (the values are those listed above). */
#define PKM_RESULT_OK 0
#define PKM_RESULT_NOT_OPEN 1
#define PKM_RESULT_BAD_REPLY 2
#define PKM_RESULT_WRITE_FAILED 3
#define PKM_RESULT_NO_ANSWER 4
#define PKM_RESULT_BAD_ANSWER 6
#define PKM_RESULT_BAD_ARGUMENTS 7
#define PKM_RESULT_REFUSED 255

/* Key modes: nKeyMode of readcard/writecard (which key of the sector pKey
 * is), and nMode of changepwd (which key of the sector to change). */
#define PKM_KEY_A 0
#define PKM_KEY_B 4

/* Sizes of the buffers the functions read or write. */
#define PKM_KEY_SIZE 6        /* a card key or the reader password */
#define PKM_VERSION_SIZE 3    /* pVer of getdvver */
#define PKM_CARD_INFO_SIZE 8  /* pInfo of getcardtype */
#define PKM_BLOCK_SIZE 16     /* one card block */
#define PKM_MAX_BLOCKS 3      /* whole blocks per readcard/writecard */
#define PKM_READ_BUFFER 90    /* room pData of readcard must have */

/*
 * Arguments:
 *   - Pointers: every pointer argument must be non-null (see "Null
 *     pointers" above) and point to a buffer of the size given for it:
 *     pVer (3 bytes), pState (1), pPwd/pOld/pNew/pKey (6 bytes each), pType
 *     (1), pInfo (8), pLen (one int32_t), pData (90 bytes for readcard,
 *     nLen bytes for writecard). A shorter buffer is read or written past.
 *   - nAddr (readcard, writecard, changepwd) is a block number on the card:
 *     0..63 on a 1K card (16 sectors of 4 blocks), sent as two bytes, high
 *     byte first. A number outside 0..65535 gives 7 and nothing is sent
 *     (two bytes cannot carry it, and cut to 16 bits it would name another
 *     block). Block 4*s+3 is sector s's trailer (key A, access bits,
 *     key B); block 0 holds the card's UID and manufacturer data.
 *   - nBlocks and nOffset (readcard, writecard): nBlocks 1..3 reads or
 *     writes that many whole blocks from nAddr on, within one sector, and
 *     the length must be 16*nBlocks; nBlocks 0 reads or writes *pLen / nLen
 *     bytes of block nAddr from byte nOffset on.
 *   - nKeyMode (readcard, writecard): PKM_KEY_A (0) when pKey is the
 *     sector's key A, PKM_KEY_B (4) for its key B. Only the low byte is
 *     looked at; anything but 0 and 4 gives 7.
 *   - nMode of changepwd: which key of nAddr's sector is changed, PKM_KEY_A
 *     or PKM_KEY_B; pOld is that key's current value (it authenticates the
 *     change) and pNew its new one. The low byte is sent as it is, without
 *     a test, so a reader with further modes can be reached.
 *   - nMode of getcardtype: the request mode byte, sent as its low byte;
 *     use 0. What other values ask for is up to the reader.
 *   - bFlag of lightbeepdv: nonzero lights the lamp; nA and nB (low bytes,
 *     0..255) are the reader's two beep counts, about 230 ms and 600 ms
 *     each, which the call waits out.
 *   - bFlag of sleepdv: nonzero asks the reader to sleep (the wire carries
 *     the flag inverted).
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the link on port nPort (see "Ports" above) at 19200 8N1 and starts
 * its receiver. Takes about 100 ms (the line is given time to settle).
 * Returns 0 when opened; 1 when the link is already open (it stays open and
 * unchanged), the device does not exist, is held by another program, or its
 * line settings cannot be applied. */
PKM_API uint8_t PKM_CALL Pelk_232_opencom(int32_t nPort) PKM_NOEXCEPT;

/* Closes the link: stops the receiver and releases the port. A command
 * running on another thread is ended first (it returns 1), and calls
 * waiting for their turn wait for the close. Returns 0, also when the link
 * was not open. Returns as soon as the call in progress has ended: at once
 * for a command, within about 100 ms for an opencom (see "Threading"). */
PKM_API uint8_t PKM_CALL Pelk_232_closecom(void) PKM_NOEXCEPT;

/* Resets the reader. Acknowledgement only: 0, 1, 2, 3, 4, 6 (ack of wrong
 * length), 255 (wrong ack byte). */
PKM_API uint8_t PKM_CALL Pelk_232_resetdv(void) PKM_NOEXCEPT;

/* Reads the reader's 3 version bytes into pVer (written only on result 0;
 * a reader that answers "no data" gives three zero bytes). Checking: 0, 1,
 * 3, 6, 7 (pVer null), 255. */
PKM_API uint8_t PKM_CALL Pelk_232_getdvver(uint8_t *pVer) PKM_NOEXCEPT;

/* Reads the reader's state byte into *pState (written only on result 0;
 * zero when the reader answers "no data"). Checking: 0, 1, 3, 6, 7 (pState
 * null), 255. */
PKM_API uint8_t PKM_CALL Pelk_232_getdvstate(uint8_t *pState) PKM_NOEXCEPT;

/* Light (bFlag nonzero) and beep: nA and nB are used by their low bytes
 * only. After the reader's acknowledgement, blocks for 50 + 230*a + 600*b ms
 * (up to 211.7 s); Pelk_232_closecom from another thread cuts the wait short
 * (result 1). Results: 0, 1, 3, 6 (no or bad-length ack), 255 (wrong ack
 * byte). */
PKM_API uint8_t PKM_CALL Pelk_232_lightbeepdv(int32_t bFlag, int32_t nA, int32_t nB) PKM_NOEXCEPT;

/* Sleep command; the flag goes out inverted (bFlag 0 sends 1). Results as
 * Pelk_232_lightbeepdv, without the wait. */
PKM_API uint8_t PKM_CALL Pelk_232_sleepdv(int32_t bFlag) PKM_NOEXCEPT;

/* Logs on to the reader with its 6-byte password. Checking: 0, 1, 3, 6,
 * 7 (null), 255 (refused or malformed reply). */
PKM_API uint8_t PKM_CALL Pelk_232_logondv(const uint8_t *pPwd) PKM_NOEXCEPT;

/* Sets the reader's 6-byte password. Checking: 0, 1, 3, 6, 7, 255. */
PKM_API uint8_t PKM_CALL Pelk_232_initdvpwd(const uint8_t *pPwd) PKM_NOEXCEPT;

/* Changes the reader's password from pOld to pNew (6 bytes each).
 * Status-returning: 1, 2, 3, 4, 6, 7 (null), or the reader's status
 * (0 = changed). */
PKM_API uint8_t PKM_CALL Pelk_232_changedvpwd(const uint8_t *pOld, const uint8_t *pNew) PKM_NOEXCEPT;

/* 0 means the reader accepted the request; a status-only reply with status
 * 0 also gives 0, and then pType and pInfo are not written.
 * Reads the card type. nMode's low byte is sent. On a full reply stores the
 * type byte at *pType and 8 info bytes at pInfo and returns 0; on a
 * status-only reply writes nothing and returns the reader's status.
 * Status-returning: 1, 2, 3, 4, 6, 7 (null) or the reader's status. */
PKM_API uint8_t PKM_CALL Pelk_232_getcardtype(int32_t nMode, uint8_t *pType, uint8_t *pInfo) PKM_NOEXCEPT;

/* 0 means the reader accepted the request; check *pLen: it says how many
 * data bytes the reply carried, which may be fewer or more than wanted.
 * Reads card data. nAddr: block number (sent as two bytes, high first);
 * nBlocks: 0 for part of one block (then *pLen <= 16 - (nOffset & 0xFF)),
 * 1..3 for whole 16-byte blocks (then *pLen == 16*nBlocks); nOffset: byte
 * offset (low byte used); nKeyMode: low byte 0 (key A) or 4 (key B); pKey:
 * 6-byte card key. *pLen: bytes wanted in, bytes received out. pData must
 * have room for 90 bytes, the most a reply can carry. When the reply is
 * accepted, *pLen and pData receive the reply's data whatever the status;
 * otherwise they are untouched. Results: 7 (arguments, or a null pKey, pLen
 * or pData), 1, 2, 3, 4, 6, or the reader's status (0 = read). */
PKM_API uint8_t PKM_CALL Pelk_232_readcard(int32_t nAddr, int32_t nBlocks, int32_t nOffset,
                                  int32_t nKeyMode, const uint8_t *pKey, int32_t *pLen,
                                  uint8_t *pData) PKM_NOEXCEPT;

/* Writes nLen bytes from pData to the card; arguments as Pelk_232_readcard
 * (nLen takes the place of *pLen; pData may be null when nLen is 0).
 * Results: 7, 1, 2, 3, 4, 6, or the reader's status (0 = written). */
PKM_API uint8_t PKM_CALL Pelk_232_writecard(int32_t nAddr, int32_t nBlocks, int32_t nOffset,
                                   int32_t nKeyMode, const uint8_t *pKey, int32_t nLen,
                                   const uint8_t *pData) PKM_NOEXCEPT;

/* Changes a card key: nAddr a block number of the sector, nMode which key
 * (PKM_KEY_A or PKM_KEY_B; sent as its low byte), pOld and pNew 6 bytes
 * each. Results: 1, 2, 3, 4, 6, 7 (null), or the reader's status
 * (0 = changed). */
PKM_API uint8_t PKM_CALL Pelk_232_changepwd(int32_t nAddr, int32_t nMode, const uint8_t *pOld,
                                   const uint8_t *pNew) PKM_NOEXCEPT;

/*
 * Several readers: handles.
 *
 * The 14 functions above work on the library's one link. A handle is a
 * reader of its own: its own link and port (opened exclusively), its own
 * turns, its own record of owed answers, its own timing. Calls on one
 * handle take turns as the 14 functions do (see "Threading"); calls on
 * different handles run in parallel and share nothing but the process.
 *
 *     pkm_reader *r;
 *     if (pkm_open("/dev/ttyUSB0", &r) != 0) {
 *         char why[256];
 *         pkm_last_error(why, sizeof why);
 *         fprintf(stderr, "%s\n", why);
 *     } else {
 *         uint8_t ver[PKM_VERSION_SIZE];
 *         uint8_t result = pkm_getdvver(r, ver);
 *         pkm_close(r);
 *         pkm_free(r);
 *     }
 *
 * Each pkm_<name>(pReader, ...) below does what Pelk_232_<name>(...) does,
 * with the same arguments, outputs and result codes, on the handle pReader;
 * a null handle gives 1 (not open). The default handle, pkm_default(), is the link of the
 * 14 functions: Pelk_232_getdvver(v) and pkm_getdvver(pkm_default(), v) are
 * one and the same call, so code that mixes both sees one link.
 *
 * Closing and freeing are two steps, so that a call racing a close never
 * uses freed memory: pkm_close(r) ends a call in progress on r (it returns
 * 1) and closes the line, and every later call on r returns 1 (until it is
 * opened again: pkm_reopen, pkm_opencom). pkm_free(r) then releases r;
 * using r after that is the caller's error, as after free(3). Handles not freed are
 * closed when the library is unloaded.
 *
 * In a forked child every handle of the parent counts as closed, as the
 * default one does (see "Processes").
 */
typedef struct pkm_reader pkm_reader;

/* The loaded library's version, "MAJOR.MINOR.PATCH" (static text). */
PKM_API const char *PKM_CALL pkm_version(void) PKM_NOEXCEPT;

/* Opens a reader and stores its new handle at *ppReader. pPort is one of:
 *   - a port number as text ("3"): the device "com3" names (see "Ports");
 *   - a device path: "/dev/ttyUSB0", "/dev/serial/by-id/...", a
 *     pseudo-terminal;
 *   - on Windows a port name: "COM12" (any case) or "\\.\COM12".
 * Takes about 100 ms, as Pelk_232_opencom. Returns 0 when opened; 1 when
 * not (the device does not exist, is held by another program or handle, is
 * not a serial line, or its line settings cannot be applied), and then *ppReader
 * is NULL and pkm_last_error says what was tried and why it failed; 7 when
 * pPort or ppReader is NULL. */
PKM_API uint8_t PKM_CALL pkm_open(const char *pPort, pkm_reader **ppReader) PKM_NOEXCEPT;

/* Opens the closed handle pReader again, on pPort (as pkm_open takes it).
 * 0, 1 (also when it is open: it stays open and unchanged), 7 (pReader or
 * pPort NULL). */
PKM_API uint8_t PKM_CALL pkm_reopen(pkm_reader *pReader, const char *pPort) PKM_NOEXCEPT;

/* Closes pReader's line; as Pelk_232_closecom for the default handle: a call in
 * progress on another thread is ended (it returns 1), and closing goes
 * ahead of calls waiting their turn. Returns 0, also for a closed handle
 * or NULL. pReader stays valid until pkm_free. */
PKM_API uint8_t PKM_CALL pkm_close(pkm_reader *pReader) PKM_NOEXCEPT;

/* Closes pReader if it is open and releases it. No call on it may be
 * running or made afterwards. The default handle is only closed, never released.
 * NULL is ignored. */
PKM_API void PKM_CALL pkm_free(pkm_reader *pReader) PKM_NOEXCEPT;

/* The default handle: the library's one link, that of the 14 functions. */
PKM_API pkm_reader *PKM_CALL pkm_default(void) PKM_NOEXCEPT;

/* The calling thread's account of its last failed open (pkm_open,
 * pkm_reopen, pkm_opencom, Pelk_232_opencom): which device was tried and
 * why it failed, such as "/dev/ttyUSB3 does not exist". Empty after a
 * successful open. Copies it into pBuf (at most nLen bytes, terminator
 * included, cut if need be; nothing when pBuf is NULL or nLen 0) and returns
 * its whole length. */
PKM_API size_t PKM_CALL pkm_last_error(char *pBuf, size_t nLen) PKM_NOEXCEPT;

/* The device pReader has open, such as "/dev/ttyS2" for port "3", or "\\.\COM12";
 * empty while it is closed. Copied into pBuf as pkm_last_error does; returns
 * its whole length. */
PKM_API size_t PKM_CALL pkm_device(pkm_reader *pReader, char *pBuf, size_t nLen) PKM_NOEXCEPT;

/* The 14 operations on a handle. */
PKM_API uint8_t PKM_CALL pkm_opencom(pkm_reader *pReader, int32_t nPort) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_closecom(pkm_reader *pReader) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_resetdv(pkm_reader *pReader) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_getdvver(pkm_reader *pReader, uint8_t *pVer) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_getdvstate(pkm_reader *pReader, uint8_t *pState) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_lightbeepdv(pkm_reader *pReader, int32_t bFlag, int32_t nA,
                                         int32_t nB) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_sleepdv(pkm_reader *pReader, int32_t bFlag) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_logondv(pkm_reader *pReader, const uint8_t *pPwd) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_initdvpwd(pkm_reader *pReader, const uint8_t *pPwd) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_changedvpwd(pkm_reader *pReader, const uint8_t *pOld,
                                         const uint8_t *pNew) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_getcardtype(pkm_reader *pReader, int32_t nMode, uint8_t *pType,
                                         uint8_t *pInfo) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_readcard(pkm_reader *pReader, int32_t nAddr, int32_t nBlocks,
                                      int32_t nOffset, int32_t nKeyMode, const uint8_t *pKey,
                                      int32_t *pLen, uint8_t *pData) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_writecard(pkm_reader *pReader, int32_t nAddr, int32_t nBlocks,
                                       int32_t nOffset, int32_t nKeyMode, const uint8_t *pKey,
                                       int32_t nLen, const uint8_t *pData) PKM_NOEXCEPT;
PKM_API uint8_t PKM_CALL pkm_changepwd(pkm_reader *pReader, int32_t nAddr, int32_t nMode,
                                       const uint8_t *pOld, const uint8_t *pNew) PKM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* PKMIFARE232_H */
