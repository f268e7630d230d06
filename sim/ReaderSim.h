// A simulated card reader on the master side of a pseudo-terminal.
//
// The library (or any program) opens the slave side as if it were the
// reader's serial port. The simulator answers every command with the
// reader's timing: the acknowledgement 0x55 as a burst of its own, then a
// gap (default 30 ms, never less than 21 ms), then the reply frame in one
// burst. It models one reader and one 1K contactless card:
//   - 16 sectors of 4 blocks of 16 bytes; the last block of each sector is
//     its trailer: key A (6), access bits (4), key B (6). Block 0 holds the
//     4-byte UID, its check byte and manufacturer data. Reading a trailer
//     returns key A as zeros, as real cards do.
//   - Card addresses are block numbers 0..63. readcard/writecard with
//     blocks 0 address part of one block (offset, length); with blocks 1..3
//     whole blocks from the address on, all in one sector. The sector is
//     authenticated with the given key: key mode 0 = key A, 4 = key B.
//   - changepwd(addr, mode, old, new): addr is any block of the sector,
//     mode 0 changes key A, 4 key B, authenticated with `old`.
//   - Card type: type byte 0x08 and 8 info bytes: UID (4), check byte, SAK
//     0x08, ATQA 0x04 0x00.
//   - The reader's password (default 00 00 00 00 00 00): log on checks it;
//     set password needs a log-on first; change password checks the old one.
//
// Status values of the simulated reader (chosen not to collide with the
// library's codes 1, 2, 3, 4, 6, 7, 255):
#ifndef PKM_SIM_READERSIM_H
#define PKM_SIM_READERSIM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pkm::sim {

enum Status : uint8_t {
    kStatusOk = 0x00,
    kStatusNoCard = 0x10,        // no card in the field
    kStatusAuthFailed = 0x11,    // the key does not open the sector
    kStatusBadAddress = 0x12,    // block, sector or range outside the card
    kStatusBadLength = 0x13,     // length or payload size does not fit
    kStatusBadKeyMode = 0x14,    // key mode other than 0 or 4
    kStatusWrongPassword = 0x15, // reader password does not match
    kStatusNotLoggedOn = 0x16,   // set password without a log-on
    kStatusUnknownCommand = 0x17,
};

constexpr std::size_t kBlocks = 64;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kCardSize = kBlocks * kBlockSize;  // 1024, the raw dump layout
using Key = std::array<uint8_t, 6>;
using CardMemory = std::array<uint8_t, kCardSize>;

// A factory-fresh card: UID 0xDE 0xAD 0xBE 0xEF, all data blocks zero, every
// trailer FF FF FF FF FF FF / FF 07 80 69 / FF FF FF FF FF FF.
CardMemory fresh_card();

// What the simulator does to the next request(s).
enum class Fault {
    kNone,
    kSilence,        // no acknowledgement, no reply
    kNoReply,        // acknowledgement only
    kLateReply,      // reply 1.2 s after the acknowledgement
    kWrongAck,       // acknowledgement byte 0xAA
    kMergedAck,      // acknowledgement and reply in one burst
    kBadChecksum,    // reply checksum off by one
    kBadStart,       // reply start byte 0x00
    kBadEnd,         // reply end byte 0x00
    kShortReply,     // reply one byte shorter (last data byte dropped)
    kLongReply,      // reply with one extra data byte (checksum still right)
    kOverlong,       // a well-formed reply of 100 bytes
    kStaleBefore,    // before handling: send 3 stale bytes, wait, then answer
    kHangUp,         // close the master side instead of answering
};

struct Options {
    unsigned gap_ms = 30;       // silence between acknowledgement and reply
    bool paced = false;         // send at 19200 baud (about 0.52 ms a byte)
    Key password{};             // the reader's password
    CardMemory card = fresh_card();
    bool card_present = true;
    std::array<uint8_t, 3> version{1, 2, 3};
    uint8_t state = 0x01;
    // Called with each frame received and sent ("<" received, ">" sent),
    // for tracing; key bytes are shown as "**". May be empty.
    void (*trace)(const char* line, void* ctx) = nullptr;
    void* trace_ctx = nullptr;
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

    // Fault for the next `count` requests (then kNone again).
    void inject(Fault fault, int count = 1);
    void set_gap_ms(unsigned ms);
    void set_paced(bool paced);

    // Sends raw bytes to the library right now (no framing).
    void send_raw(const std::vector<uint8_t>& bytes);
    // Stops reading the line (the library's writes then back up), or resumes.
    void pause_reading(bool paused);
    // Closes the master side at once: the library sees the device gone.
    void hang_up();

    // Model access; safe while serving.
    CardMemory card() const;
    void set_card(const CardMemory& card);
    void set_card_present(bool present);
    Key password() const;

    // Every byte received from the library, in order, since start or clear.
    std::vector<uint8_t> received() const;
    void clear_received();
    // Requests handled so far and how many of their replies were answered by
    // the library's acknowledgement.
    std::size_t requests_handled() const;
    std::size_t acks_received() const;
    // Waits up to timeout_ms until `n` requests have been handled (their
    // answer fully sent) and any acknowledgement after the last has had time
    // to arrive; true when reached.
    bool wait_requests(std::size_t n, int timeout_ms) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pkm::sim

#endif
