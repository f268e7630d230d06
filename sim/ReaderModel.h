// The reader and card model behind the simulator: turns one request (code
// and payload as received, keys still masked) into an answer. No timing, no I/O, no
// locking; the simulator serialises access.
#ifndef PKM_SIM_READERMODEL_H
#define PKM_SIM_READERMODEL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "card/model/card.h"
#include "sim/ReaderSim.h"

namespace pkm::sim {

struct Answer {
    bool has_reply = false;  // false: acknowledgement only
    uint8_t status = kStatusOk;
    std::vector<uint8_t> data;  // reply payload after the status byte
};

class ReaderModel {
public:
    explicit ReaderModel(const Options& options);

    Answer handle(uint8_t code, const uint8_t* payload, std::size_t len);

    CardMemory card;
    std::optional<uint8_t> sak;    // answered; unset: the size's own
    std::optional<uint16_t> atqa;
    bool card_present;
    bool writable_block0;
    Key password;
    bool logged_on = false;
    std::array<uint8_t, 3> version;
    uint8_t state;
    // The armed write fault (ReaderSim.h) and how many card writes before
    // the one it acts on; the card writes received.
    WriteFault write_fault = WriteFault::kNone;
    int writes_before_fault = 0;
    std::size_t card_writes = 0;

private:
    std::size_t blocks() const;  // of the card: its memory's size says which card it is
    Answer card_type(const uint8_t* p, std::size_t len);
    Answer read_card(const uint8_t* p, std::size_t len);
    Answer write_card(const uint8_t* p, std::size_t len);
    Answer change_key(const uint8_t* p, std::size_t len);
    // kStatusOk when `key` opens the sector of `block` in `key_mode`; the
    // sector's access bits are then in *bits.
    // The fault this write meets, counted down.
    WriteFault take_write_fault();
    uint8_t authenticate(std::size_t block, uint8_t key_mode, const uint8_t* masked_key,
                         card::AccessBits* bits) const;
};

}  // namespace pkm::sim

#endif
