// The tools' exit codes, in one table: each code's name, its meaning as the
// manual prints it, and the library result it stands for. The enum, the
// mapping from a library result and the EXIT STATUS section of the manual
// and of --help are all made from it.
#ifndef PKM_TOOLS_COMMON_EXIT_CODES_H
#define PKM_TOOLS_COMMON_EXIT_CODES_H

#include <cstdint>
#include <string>

#include "protocol/result.h"

namespace pkm::tools {

// What a code stands for among the library's results.
constexpr int kNoResult = -1;        // not a library result: the tool's own
constexpr int kAnyOtherResult = -2;  // every nonzero result not listed: a reader status

// X(name, code, result, meaning). A meaning's line breaks are the manual's;
// a library result's code and its number are prefixed to it there.
#define PKM_TOOL_EXIT_CODES(X)                                                                    \
    X(kExitOk, 0, protocol::kOk, "success")                                                       \
    X(kExitFailure, 1, kNoResult,                                                                 \
      "other failure, among them standard output that cannot be written\n"                        \
      "and running out of memory")                                                                \
    X(kExitUsage, 2, kNoResult,                                                                   \
      "usage error: unknown command or option, malformed or missing value")                       \
    X(kExitFile, 3, kNoResult,                                                                    \
      "file error: missing, unreadable, wrong size or format, larger than\n"                      \
      "the memory there is, cannot be written (a serial line or the\n"                            \
      "reader's own port never is)")                                                              \
    X(kExitPort, 4, kNoResult,                                                                    \
      "the port could not be opened (the message says why), or it is\n"                           \
      "the system console and --allow-console was not given")                                     \
    X(kExitUnsafe, 5, kNoResult,                                                                  \
      "refused as unsafe, without --force: a trailer that would brick or\n"                       \
      "lock a sector or write a key that cannot be known, block 0, a\n"                           \
      "restore onto another card (without --to-other-card); a restore\n"                          \
      "onto a card of another size, with --force too")                                           \
    X(kExitPartial, 6, kNoResult,                                                                 \
      "dump incomplete: no key opened some sectors; the file holds the\n"                         \
      "others (their blocks as zeros) and the unread ones are listed;\n"                          \
      "keys: no key found for some sector's key A or key B")                                     \
    X(kExitLeft, 7, kNoResult,                                                                    \
      "restore, wipe: blocks left: the access bits or the keys known let\n"                       \
      "some blocks not be written (listed; nothing written without\n"                             \
      "--partial, the rest written with it)")                                                     \
    X(kExitDiffers, 8, kNoResult,                                                                 \
      "not as the file says: restore or wipe read back a block that still\n"                     \
      "differs after a second write (named); verify, diff: the card or\n"                        \
      "the files differ")                                                                         \
    X(kExitInterrupted, 9, kNoResult,                                                             \
      "interrupted (SIGINT, SIGTERM) after the block in hand: the same\n"                        \
      "command finishes the job")                                                                 \
    X(kExitNotOpen, 10, protocol::kNotOpen, "the port is not open")                               \
    X(kExitBadReply, 11, protocol::kBadReply,                                                     \
      "reply checksum wrong or frame malformed, or the\nline failed (device gone)")               \
    X(kExitWriteFailed, 12, protocol::kWriteFailed, "the request could not be sent within 40 ms") \
    X(kExitNoAnswer, 13, protocol::kNoAnswer, "no answer from the reader within 1 s")             \
    X(kExitBadAnswer, 14, protocol::kBadAnswer,                                                   \
      "no, late or malformed answer (wrong length or\n"                                           \
      "acknowledgement byte); also a read reply with more or fewer bytes\n"                       \
      "than asked for")                                                                           \
    X(kExitBadArgs, 15, protocol::kBadArguments, "arguments out of range")                        \
    X(kExitRefused, 16, protocol::kRefused, "the reader refused, or its reply was malformed")     \
    X(kExitStatus, 20, kAnyOtherResult,                                                           \
      "the reader's own nonzero status: the card or the reader refused the\n"                     \
      "request (no card, wrong key, ...); the message shows the status value")

enum Exit : int {
#define PKM_TOOL_EXIT_ENUM(name, code, result, meaning) name = code,
    PKM_TOOL_EXIT_CODES(PKM_TOOL_EXIT_ENUM)
#undef PKM_TOOL_EXIT_ENUM
};

// Maps a library result code to its exit code (0 for 0).
int exit_for_result(uint8_t result);

// The EXIT STATUS text of the manual and of --help: one code a line,
// continuation lines indented under the meaning.
const std::string& exit_status_text();

}  // namespace pkm::tools

#endif
