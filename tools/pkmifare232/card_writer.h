// Writing a whole card to match a card image (restore, wipe) and comparing
// one with it (verify): the key and rights of every sector are found first,
// a plan says per block what is written with which key and what cannot be,
// and every block written is read back and compared. What already holds the
// image's bytes is not written again, so a run cut short is finished by the
// same command.
#ifndef PKM_TOOLS_PKMIFARE232_CARD_WRITER_H
#define PKM_TOOLS_PKMIFARE232_CARD_WRITER_H

#include <string>
#include <vector>

#include "card/card_image.h"
#include "key_search.h"
#include "tool.h"

namespace pkm::tools {

struct CardJob {
    std::string command;       // "restore", "wipe", "verify": in messages
    std::string source;        // the file (or "factory state") the card is to equal
    card::CardImage target;    // the bytes and keys to reach; `read` marks the blocks in scope
    bool trailers = false;     // trailers are in scope (else only their data blocks)
    bool block0 = false;       // block 0 too, written last, then the UID compared
    bool partial = false;      // write what can be written where some blocks cannot
    bool dry_run = false;      // the plan only
    bool force = false;        // trailer checks skipped (said before)
    bool compare_only = false; // verify: nothing is written
    KeyList keys;              // the keys given (and the default ones)
};

// Runs the job on the card in the field (the port is open) and fills
// ctx.out. Returns the exit status: kExitOk, kExitLeft (blocks left),
// kExitDiffers (read back not as the image says; verify: the card
// differs), kExitInterrupted. A failure of the line or "no card" throws,
// with how far the job got.
int run_card_job(Context& ctx, const CardJob& job);

}  // namespace pkm::tools

#endif
