// pkmifare232's manual: the prose of its description and its sections.
// The option and command rows are in table.cpp and the command files; the
// lists of card file formats come from the format table.
#include "card/formats/formats.h"
#include "tool.h"

namespace pkm::tools {

namespace {

const char* card_files_text() {
    static const std::string text =
        cli::fill("dump, restore, convert, --key-file and the simulator's --card and --save read "
                  "and write the formats of other card tools, chosen by the file name's ending, or "
                  "by --format where the name says nothing:") +
        "\n\n" + formats::format_lines() + "\n" +
        cli::fill(R"(Blocks are numbered 0 to 19 on a Mini, 0 to 63 on a 1K card, 0 to 255
on a 4K card; the last block of each sector (3, 7, ..., 63; on a 4K
card also 143, 159, ..., 255) is its sector's trailer: key A, access
bits, key B. A card shows key A as zeros when a trailer is read, and
key B unless it is readable; dump puts back both keys where it finds
them, so a dump can be restored and also serves as a key file. A file
of another kind (a dictionary, a Flipper key cache, a key table, or a
dump of another card family) given as a card file is refused as what
it is.

Where a format can mark blocks or keys as not read ()" +
        formats::format_list(true, " and ", formats::Marks::kBytes) + R"() it does;
)" + formats::format_list(true, " and ", formats::Marks::kSectors) +
        R"( mark a sector not read as proxmark3 does, by
access bytes 00 00 00 00 in its trailer, with the keys known in their
places (an all-zero trailer where none is).

The SAK and ATQA of a file are those the card answered: a Flipper
file's SAK and ATQA lines, a JSON Card whose SAK differs from block
0's byte, or what dump recorded; block 0 is card data, and hotel and
access cards store 88 04 00 there while they answer 08. Where a file
states no answer, the card answers its size's own (08, 18, 09), and
block 0's byte with bit 7 cleared names the size.
Whatever a format cannot keep (unread blocks of a read sector, unknown
keys, a partial dump) is named on standard error when it is written.
The shapes of --json are listed in doc/json.md (installed with the
tool's documentation).)");
    return text.c_str();
}

}  // namespace

const char* manual_description() {
    static const std::string text =
        R"(Every command opens the port, runs one or a few exchanges with the reader
through the PkMifare232 library, prints what happened and closes the port.
Card data is addressed by block number: a 1K card has 64 blocks of 16
bytes in 16 sectors of 4; the last block of each sector (3, 7, ... 63) is
the sector trailer holding key A, the access bits and key B. A Mini has
5 sectors of 4 blocks (0..19), a 4K card 32 sectors of 4 blocks and then
8 of 16 (0..255; trailers 143, 159, ... 255). The card's size comes from
its SAK (--card-size where the SAK names none).

)" +
        cli::fill("Card files are read and written in the formats other card tools use, for "
                  "every size: " + formats::format_endings(false) +
                  ". The file name's ending picks the format, or --format. The --json output of "
                  "every command is described in json.md, installed with the documentation "
                  "(share/doc/PkMifare232).");
    return text.c_str();
}

std::vector<cli::Section> manual_sections() {
    return {
        {"CARD FILES", card_files_text()},
        {"KEYS AND PASSWORDS", R"(Card keys are tried in this order: --key values, then the default keys,
then the keys of each --key-file. The default keys are those of
$PKMIFARE232_KEY (one or more of 12 hex digits each, separated by
commas or spaces), else the usual first tries: FFFFFFFFFFFF (the
factory key: untouched sectors keep it), 000000000000 (a real key,
common on cards), A0A1A2A3A4A5 and D3F7D3F7D3F7 (the card-application
directory and NFC-forum keys). A --key-file is a dictionary with one
hex key per line, as public dictionaries are (thousands of keys, #
comments, blank lines, CRLF and trailing spaces allowed), a card dump
of any format, whose trailers and key lists give the keys, a key dump,
a Flipper key cache or a key table; "-" reads the lines of standard
input, without echo on a terminal. A dictionary line that is not a key
is skipped with a warning naming the file and the line (--strict
refuses the file); a dictionary is known by what it holds, whatever its
name (--key-format where the contents mislead). The files of keys and
passwords of one command (--key-file, --new-key-file, --password-file,
--new-password-file) hold at most 64 MiB together, the cap of one file:
more is refused before any is read. A key that a card file
(a dump, a key dump, a Flipper key cache, a key table) states for a
sector is tried first on that sector; otherwise the key that opened a
sector is tried first on the next one. On a terminal, a long
search shows which key it is at and the time left. --key-type says
whether they are tried as key A, key B or both (AB, the default: key A,
then key B). With --json a dump names, for each sector, the file and
line of the key that opened it. A --key value is visible to other users
in the process list: prefer a file or standard input.
The reader password: --password HEX, --password-file FILE|-, else
$PKMIFARE232_PASSWORD, default 00 00 00 00 00 00. New values:
--new-key / --new-key-file, --new-password / --new-password-file.
These single secrets are given once; their FILE holds exactly one key
(a card dump or a second key line is a usage error, exit 2).
Keys and passwords are not printed: 'read' shows the key bytes of a
sector trailer as ** (also with --json) unless --show-keys is given,
and a trace never shows them. Dump files hold the keys, as their format
does; keep them private.)"},
        {"SAFETY", R"(Cards. A write to a sector trailer (write, restore --trailers) is
refused, with exit status 5 and the trailer named, when its access bits
are invalid (a real card makes such a sector unusable), when they could
never be changed again (the sector locked for good), or when it would
write a key that cannot be known: a key of zeros is what a card shows in
place of a hidden key A (always) or key B (where the access bits hide
it). restore keeps the card's key in place of each such key, and names
the sector (a key of zeros the user names is written as zeros); a key
neither known nor on the card leaves the trailer. It refuses a dump of
another card (the UID in block 0 differs; unless --to-other-card, which
keeps every other check) or of another size, skips sectors the dump
could not read, and lists on standard error which trailers will change
(access bits, key A, key B; never the key values) before it writes.
restore and wipe plan before they write (--dry-run shows the plan):
nothing is written where some block cannot be (exit 7) unless
--partial; data blocks go first, trailers after them, block 0 only with
--block0 and last. Each block written is read back and compared; one
that still differs after a second write stops it (exit 8). access
refuses access bits that lock a sector for good, and records new keys
in the file the user names before it writes them. change-key sends
only the new key, which the user gives; it reads the trailer first and
refuses a sector whose access bits are invalid; where only key B may
write the key, it writes the whole trailer with key B. Block 0 (UID,
manufacturer data) is refused by write and written by restore only
with --block0. --force overrides these checks, but for the size: a dump
of another size is always refused.

Interruptions. During restore, wipe and access, Ctrl-C (SIGINT) or
SIGTERM finishes the block in hand and stops (exit 9), saying how far
it got; a second one ends the tool at once. A restore cut short at any
point, even by kill -9 or a card taken away, is finished by the same
command: it writes only what differs, and the keys it sets are keys
the dump or the keys given hold.

Dumps. A sector no key opens does not stop dump: the file gets every
other sector, the unread one as zeros (its zero access bytes mark it,
which restore then skips), the unread sectors are named on standard
error and in --json (unread_sectors), and the exit status is 6.

Files. Outputs (dump FILE, convert OUT, keys --output, the simulator's
--save) never replace what is not a regular file: a symlink is followed
and its target replaced; a FIFO or a device such as /dev/null is
written into; "-" is standard output; a folder, socket or block device
is refused, and so are the reader's own port (--port, even where the
command opens none) and every serial line, where a card file would go
down the wire. A regular file is written to a temporary file beside it
(FILE.tmp.PID.START.XXXXXX), synced, renamed over it, and the folder
synced: it is complete, or the old file is untouched. A temporary left
by a tool that was killed outright is removed by the next write of the
same FILE, once the process that wrote it is gone. An existing file
with several hard links, or of another owner, is refused, since a new
file in its place would part it from its other names or make it the
runner's; --in-place writes it in place instead, keeping its links,
owner and mode. Such a write is not all-or-nothing: the file is cut to
nothing and then written, so one that is interrupted (killed, a full
disk) leaves it cut short, which no card format accepts, and it must be
written again. Dump files are created readable by their owner only.

Ports. Ctrl-C, kill, a hang-up, or an output pipe that closes (| head)
end the tool at once (restore, wipe and access: after the block in
hand) with the port released: the next command opens it.
ports opens no device unless --probe is given; then it skips the system
console, a ttyS without a UART and any device another program has open,
and puts back the line settings of each device it asked before closing
it.)"},
        {"ENVIRONMENT", R"(PKMIFARE232_PORT       default port number
PKMIFARE232_PORT_DIR   folder whose com<N> entries are the ports
                       (pkmifare232-sim prints the line to set it)
PKMIFARE232_KEY        default card key(s), in place of FFFFFFFFFFFF,
                       000000000000, A0A1A2A3A4A5, D3F7D3F7D3F7
PKMIFARE232_PASSWORD   default reader password, 000000000000 if unset)"},
        {"EXIT STATUS", exit_status_text().c_str()},
        {"SEE ALSO", "pkmifare232-sim(1)"},
    };
}

const char* manual_examples() {
    return R"(pkmifare232-sim &                       # a simulated reader, see its first line
export PKMIFARE232_PORT_DIR=/tmp/pkmifare232-sim.XXXXXX
pkmifare232 --port 1 version
pkmifare232 read 4
pkmifare232 write 4 00112233445566778899AABBCCDDEEFF
pkmifare232 --key-file keys.txt dump card.bin
pkmifare232 convert card.bin card.nfc
pkmifare232 --json card-type)";
}

}  // namespace pkm::tools
