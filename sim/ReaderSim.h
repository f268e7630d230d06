// A simulated card reader on the master side of a pseudo-terminal.
//
// The library (or any program) opens the slave side as if it were the
// reader's serial port. The simulator answers every command with the
// reader's timing: the acknowledgement 0x55 as a burst of its own, then a
// gap (kDefaultGapMs, never less than kMinGapMs), then the reply frame in one
// burst. Reset (0x00), light and beep (0x03) and sleep (0x04) get the
// acknowledgement only. Replies echo the request's command code and carry a
// status byte first: version 9 bytes, state 7, card type 15, read card
// 6 + data, all others 6; a refused request gets a status-only 6-byte reply.
//
// It models one reader and one MIFARE Classic card, a Mini, 1K or 4K card
// by the size of its memory (320, 1024 or 4096 bytes), as the card model of
// card/model/card.h describes it:
//   - sectors of 4 blocks of 16 bytes (on a 4K card, 32 of them, then 8 of
//     16 blocks); the last block of each sector is its trailer: key A (6),
//     access bits (4), key B (6). In a 16-block sector the access bits of
//     "block" 0, 1 and 2 govern five data blocks each. Block 0 holds the
//     4-byte UID, its check byte, SAK, ATQA and manufacturer data.
//   - The access bits are enforced as the card does: a sector whose access
//     bits are invalid opens to no key; key B opens nothing where the access
//     bits make it readable; a read or write the access bits forbid for the
//     key that opened the sector gets kStatusNotAllowed. Reading a trailer
//     shows key A as zeros, and key B as zeros unless that key may read it.
//     A trailer write may leave a part it may not write as it is (the same
//     bytes), otherwise it is refused whole.
//   - Card addresses are block numbers (0..63 on a 1K card). readcard/writecard with
//     blocks 0 address part of one block (offset, length); with blocks 1..3
//     whole blocks from the address on, all in one sector (the offset byte is
//     then ignored). The sector is authenticated with the given key: key
//     mode 0 = key A, 4 = key B.
//   - readcard with blocks 0 returns `length mod 16` bytes, 0 meaning 16;
//     with blocks 1..3 it returns 16 x blocks bytes.
//   - writecard: block 0 (the manufacturer block) is read-only and refused
//     with kStatusReadOnlyBlock; trailers may be written as their access
//     bits allow (that changes keys).
//     The data length must agree with the `length mod 16` byte.
//   - changepwd(addr, mode, old, new): addr is any block of the sector,
//     mode 0 changes key A, 4 key B, authenticated with `old` (the current
//     value of the key being changed), where the access bits let that key
//     write itself (kStatusNotAllowed otherwise); the other key stays.
//   - Card type: the SAK as type byte and 8 info bytes: UID (4), check
//     byte, SAK, ATQA low byte first, all as block 0 holds them; where its
//     check byte does not match the UID, the SAK and ATQA of the card's
//     size (Mini 0x09/0x0004, 1K 0x08/0x0004, 4K 0x18/0x0002). The
//     request's mode byte is ignored.
//   - The reader's password (default 00 00 00 00 00 00): log on checks it
//     (a wrong one also logs off); set password needs a log-on first; change
//     password checks the old one; reset logs off.
//   - Keys and passwords arrive masked with protocol::kKeyMask.
//   - With no card present every card command (0x08, 0x22, 0x23, 0x24) gets
//     a 6-byte reply with kStatusNoCard.
//   - A request whose payload length does not fit its command gets
//     kStatusBadLength; an unknown command code gets kStatusUnknownCommand.
//
// The byte stream is parsed leniently: bytes outside a frame are skipped
// (a 0x55 among them counts as an acknowledgement from the library). A frame
// starts at 0x02; a length byte above 60, a missing end byte or a wrong
// checksum makes the parser skip that 0x02 and look for the next one, and so
// does a frame that stops arriving for 100 ms. Such a frame gets no answer,
// does not count as a request and does not use up an injected fault.
//
// The simulated reader's status values are the documented list of
// protocol/reader_status.h, clear of the library's own result codes.
#ifndef PKM_SIM_READERSIM_H
#define PKM_SIM_READERSIM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/model/card.h"
#include "protocol/reader_status.h"

namespace pkm::sim {

// The reader's status values are those of protocol/reader_status.h.
using Status = protocol::ReaderStatus;
#define PKM_SIM_STATUS_USING(name, value, kind, message) using protocol::name;
PKM_READER_STATUSES(PKM_SIM_STATUS_USING)
#undef PKM_SIM_STATUS_USING
using protocol::status_message;

// The card's layout is the card model's (card/model/card.h).
constexpr std::size_t kBlocks = card::kBlocks;  // of a 1K card
constexpr std::size_t kBlockSize = card::kBlockSize;
constexpr std::size_t kCardSize = card::kSize;  // a 1K card's raw dump layout
using Key = card::Key;
// The card's memory, in the raw dump layout: 320, 1024 or 4096 bytes for a
// Mini, 1K or 4K card.
using CardMemory = std::vector<uint8_t>;

// A factory-fresh card of `size`: UID 0xDE 0xAD 0xBE 0xEF with the size's
// SAK and ATQA in block 0, all data blocks zero, every trailer
// FF FF FF FF FF FF / FF 07 80 69 / FF FF FF FF FF FF.
CardMemory fresh_card(card::CardSize size = card::CardSize::k1K);
// Whether `card` is the memory of a card of one of the three sizes.
bool valid_card_memory(const CardMemory& card);

// What the simulator does to the next request(s). The model acts on the
// request in every case except kSilence and kHangUp (the request is lost).
// Faults that change the reply do nothing to the commands without one.
enum class Fault {
    kNone,
    kSilence,        // no acknowledgement, no reply
    kNoReply,        // acknowledgement only
    kLateReply,      // reply 1.2 s after the acknowledgement
    kLateAck,        // acknowledgement (and the reply after it) 1.2 s late
    kWrongAck,       // acknowledgement byte 0xAA, then the reply as usual
    kMergedAck,      // acknowledgement and reply in one burst
    kBadChecksum,    // reply checksum off by one
    kBadStart,       // reply start byte 0x00
    kBadEnd,         // reply end byte 0x00
    kShortReply,     // reply one byte shorter: last payload byte dropped,
                     // length byte and checksum still right
    kLongReply,      // reply with one extra data byte 0x00 (checksum still right)
    kOverlong,       // a well-formed reply of 100 bytes (status, then filler)
    kStaleBefore,    // before answering: send 11 22 33, wait one gap, then
                     // answer as usual (for stale bytes that are already on
                     // the line before a request, call send_raw() first)
    kHangUp,         // close the master side instead of answering
    kForeignFrame,   // half a gap after the acknowledgement, a well-formed
                     // reply of another command, as long as the real one
                     // (status 0, data F0 F1 ..), then the reply as usual
    kSplitReply,     // the reply in two bursts: all but its last bytes,
                     // then after a pause the rest (set_split())
    kReplyTwice,     // the reply, then kRepeatMs later the same reply again
    kStatusOnly,     // the reply's status byte alone (a 6-byte reply), no data
};

// What the card does to one of its writes (writecard 0x23, changepwd 0x22),
// counted in the writes it takes (one it refuses does not count): a fault
// armed for the Nth write from now acts on that one, then none again.
// Apart from the request faults above; both may be armed at once.
enum class WriteFault {
    kNone,
    kRemoveCard,   // the write is done and answered, then the card leaves the
                   // field (no card until set_card_present(true))
    kTornOld,      // answered as done, but the blocks keep their old bytes
                   // (a write the card never completed)
    kTornGarbage,  // answered as done; the first data block of the write gets
                   // garbage, the others keep their old bytes. A trailer
                   // keeps its old bytes in either tear: garbage there would
                   // be invalid access bits, which block the sector for good
};

// Pause after the acknowledgement (or before it, kLateAck) for the late
// faults, unless set_late() says otherwise.
constexpr unsigned kLateMs = 1200;
// How long after the reply kReplyTwice sends it again.
constexpr unsigned kRepeatMs = 300;
// The gap between acknowledgement and reply: the smallest the simulator
// accepts (smaller settings are raised to it; the library needs more than
// 20 ms), the largest its program and control lines take, and the default.
constexpr unsigned kMinGapMs = 21;
constexpr unsigned kMaxGapMs = 5000;
constexpr unsigned kDefaultGapMs = 30;

struct Options {
    unsigned gap_ms = kDefaultGapMs;  // silence between acknowledgement and reply
    bool paced = false;         // send at 19200 baud (about 0.52 ms a byte)
    Key password{};             // the reader's password
    CardMemory card = fresh_card();
    // The SAK and ATQA the card answers selection with; unset, its size's
    // own (08 and 0004 for a 1K card). Block 0 is card data: many genuine
    // cards store there another SAK than they answer.
    std::optional<uint8_t> sak;
    std::optional<uint16_t> atqa;
    bool card_present = true;
    // A card whose block 0 takes an ordinary write (as some clone cards'
    // does); a genuine card's refuses it with kStatusReadOnlyBlock.
    bool writable_block0 = false;
    std::array<uint8_t, 3> version{1, 2, 3};
    uint8_t state = 0x01;
    // Keep every received byte for received(); a long-running simulator
    // may turn this off so that memory does not grow with the traffic.
    bool record = true;
    // Called with each frame received and sent ("<" received, ">" sent) as
    // hex, e.g. "< 02 05 06 ** ** ** ** ** ** 5E 03", for tracing; key bytes
    // are shown as "**". Skipped bytes, dropped frames included, are shown
    // as "< junk ..". Called on the serving thread, and on the caller's
    // thread by send_raw(). May be empty.
    void (*trace)(const char* line, void* ctx) = nullptr;
    void* trace_ctx = nullptr;
    // Plays a reader whose firmware uses other status values: each reply's
    // status goes through this first. May be empty.
    uint8_t (*map_status)(uint8_t status) = nullptr;
};

class Simulator {
public:
    explicit Simulator(Options options = {});
    ~Simulator();  // stops
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Creates the pseudo-terminal (its master side raw at once), starts the
    // serving thread. False on failure.
    bool start();
    void stop();
    // The slave device to open ("/dev/pts/N"); empty before start().
    const std::string& device() const;

    // Fault for the next `count` requests (then kNone again); replaces any
    // fault still pending. count <= 0 clears it.
    void inject(Fault fault, int count = 1);
    // A fault on the `nth` card write from now (1: the next); nth <= 0 or
    // kNone disarms it.
    void inject_write_fault(WriteFault fault, int nth = 1);
    // Card writes taken so far (done or torn; refused ones do not count).
    std::size_t card_writes() const;
    void set_gap_ms(unsigned ms);  // raised to kMinGapMs
    void set_paced(bool paced);
    // How late the late faults answer: ms (default kLateMs) after the
    // simulator takes up the request, or, with from_request, ms after the
    // request arrived (an answer is then never later than that, however
    // long the simulator was busy with earlier ones, unless it is busier).
    void set_late(unsigned ms, bool from_request);
    // How kSplitReply cuts the reply: the last `tail_bytes` bytes (at
    // least 1, at most all but one) come `pause_ms` after the rest.
    // Default: the last byte, 25 ms later.
    void set_split(unsigned pause_ms, unsigned tail_bytes);
    // The version and state the next replies carry.
    void set_version(const std::array<uint8_t, 3>& version);
    void set_state(uint8_t state);

    // Sends raw bytes to the library right now (no framing). Nothing after
    // a hang-up or before start().
    void send_raw(const std::vector<uint8_t>& bytes);
    // Line noise at a given time: sends `bytes` ms milliseconds from now,
    // whatever the reader is doing then (an answer being sent included),
    // from a thread of its own. Pending noise is dropped by stop().
    void send_raw_after(unsigned ms, const std::vector<uint8_t>& bytes);
    // Stops reading the line (the library's writes then back up once the
    // pseudo-terminal's buffer is full), or resumes. Returns once the serving
    // thread has taken notice (after the answer it may be busy with).
    void pause_reading(bool paused);
    // Closes the master side: the library sees the device gone. Returns once
    // it is closed (an answer being sent is cut short).
    void hang_up();

    // Model access; safe while serving.
    CardMemory card() const;
    // A card of another size than the three is ignored (valid_card_memory).
    // A card of another size or contents, and the SAK and ATQA it answers
    // (unset: its size's own).
    void set_card(const CardMemory& card, std::optional<uint8_t> sak = std::nullopt,
                  std::optional<uint16_t> atqa = std::nullopt);
    // The SAK and ATQA the card was given (unset: it answers its size's own).
    void answer(std::optional<uint8_t>* sak, std::optional<uint16_t>* atqa) const;
    void set_card_present(bool present);
    Key password() const;
    void set_password(const Key& password);
    bool logged_on() const;

    // Every byte received from the library, in order, since start or clear.
    std::vector<uint8_t> received() const;
    void clear_received();
    // Requests handled so far (answer fully sent, or withheld by a fault),
    // reply frames sent (faulty ones included), and acknowledgements
    // received: every 0x55 outside a frame counts, so an acknowledgement the
    // library should not have sent (after a rejected reply, or after a
    // command without reply) shows up too.
    std::size_t requests_handled() const;
    std::size_t replies_sent() const;
    std::size_t acks_received() const;
    // Waits up to timeout_ms until `n` requests have been handled; false if
    // that is not reached. Then waits, in addition, until a 0x55 has arrived
    // after the last answer or 100 ms have passed (from this point), so that
    // acks_received() tells right after whether the final acknowledgement
    // came. That extra wait costs 100 ms only when no acknowledgement comes.
    bool wait_requests(std::size_t n, int timeout_ms) const;
    // The greatest lateness (the moment an acknowledgement or reply was
    // sent, less the moment its request arrived) of the answers sent in
    // the last `within_ms` milliseconds, of requests with command `code`
    // (any when negative); 0 when none.
    unsigned longest_lateness_ms(unsigned within_ms, int code = -1) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pkm::sim

#endif
