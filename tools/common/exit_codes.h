// The tools' exit codes (documented in pkmifare232 --help, its man page and
// README.md) and the mapping from a library result to one of them.
#ifndef PKM_TOOLS_COMMON_EXIT_CODES_H
#define PKM_TOOLS_COMMON_EXIT_CODES_H

#include <cstdint>

namespace pkm::tools {

enum Exit : int {
    kExitOk = 0,
    kExitFailure = 1,       // anything not listed below
    kExitUsage = 2,         // unknown option, malformed value, missing argument
    kExitFile = 3,          // file missing, unreadable, of the wrong size, not writable
    kExitPort = 4,          // the port could not be opened
    kExitUnsafe = 5,        // refused: trailer would brick or lock a sector, block 0,
                            // a key that cannot be known, another card
    kExitPartial = 6,       // dump written, but some sectors could not be read
    kExitNotOpen = 10,      // result 1
    kExitBadReply = 11,     // result 2
    kExitWriteFailed = 12,  // result 3
    kExitNoAnswer = 13,     // result 4
    kExitBadAnswer = 14,    // result 6
    kExitBadArgs = 15,      // result 7
    kExitRefused = 16,      // result 255
    kExitStatus = 20,       // the reader's own nonzero status (card refused the request)
};

// Maps a library result code to the exit code above (0 for 0).
int exit_for_result(uint8_t result);

}  // namespace pkm::tools

#endif
