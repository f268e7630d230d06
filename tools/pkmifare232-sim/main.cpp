// pkmifare232-sim: the simulated reader as a program. It serves one
// pseudo-terminal and makes it reachable as port N through a "comN" link in
// a folder that PKMIFARE232_PORT_DIR then names.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/output_file.h"
#include "tools/cli/command_table.h"
#include "card/formats/formats.h"
#include "sim/ReaderSim.h"
#include "tools/pkmifare232-sim/sim_control.h"
#include "card/model/hex.h"
#include "tools/common/exit_codes.h"

namespace pkm::tools {
namespace {

using card::Bytes;
using card::Key;
using card::parse_hex;
using card::parse_int;
using card::parse_key;
namespace formats = card::formats;

const char* const kProgram = "pkmifare232-sim";

std::string fault_help() {
    std::string s = "misbehave on the first COUNT requests (default 1):";
    for (const FaultName& f : fault_names())
        if (f.help) {
            std::string name = f.name;
            name.resize(15, ' ');
            s += "\n  " + name + f.help;
        }
    s += "\nor, as NAME@N, on the Nth card write from now (default 1):";
    for (const WriteFaultName& f : write_fault_names()) {
        std::string name = f.name;
        name.resize(15, ' ');
        std::string help = f.help;
        for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
            help.insert(at + 1, std::string(17, ' ')), at += 17;
        s += "\n  " + name + help;
    }
    return s;
}

// The simulator's options: the one place they are declared; parsing,
// --help, the man page and completion come from here.
const cli::Program& program() {
    static const std::string faults = fault_help();
    static const std::string gap_help =
        "silence between acknowledgement and reply, " + std::to_string(sim::kMinGapMs) + ".." +
        std::to_string(sim::kMaxGapMs) + "\n(default " + std::to_string(sim::kDefaultGapMs) +
        "; the library needs more than 20)";
    // The card file formats, from the format table (help lines of 56).
    static const std::string card_help =
        cli::fill("load the card from a dump in any format pkmifare232 reads: " +
                      formats::format_endings(true) +
                      "; blocks not read are zeros, a trailer not read the transport "
                      "configuration with the keys the file knows (else FF FF FF FF FF FF)",
                  56);
    static const std::string format_help =
        cli::fill("the format of --card and --save where their names say nothing: " +
                      formats::format_list(true),
                  56);
    static const cli::Program p = [] {
        using cli::Value;
        cli::Program p;
        p.name = kProgram;
        p.version = PKM_VERSION;
        p.summary = "a simulated PkMifare232 card reader on a pseudo-terminal";
        p.synopsis = "[--port-dir DIR] [--port N] [--card FILE] [--save FILE [--in-place]] [--format NAME]\n"
                     "[--card-type mini|1k|4k] [--sak HEX] [--atqa HEX] [--no-card] [--writable-block0] [--password HEX] [--gap MS] [--paced] [--reader-version HEX]\n"
                     "[--state BYTE] [--fault NAME[:COUNT]|NAME@N] [--trace] [--commands] [--quiet]";
        p.description = R"(Runs a simulated reader with one MIFARE Classic card: a 1K card (16
sectors of 4 blocks of 16 bytes), a Mini (5 sectors) or a 4K card (32
sectors of 4 blocks, then 8 of 16) with --card-type, or the card of a
--card file, of the size the file describes. It answers the SAK and
ATQA of --sak and --atqa, else those the card file states as the card's
answer, else its size's own (08, 18 or 09), and serves block 0 as
stored: many cards hold there another SAK than they answer.
Factory state: UID DE AD BE EF, data zero, every trailer
FF FF FF FF FF FF / FF 07 80 69 / FF FF FF FF FF FF. The simulator runs on a new
pseudo-terminal, and makes it port N by creating the link DIR/comN to
it. The first line on standard output is, for scripts:

    PKMIFARE232_PORT_DIR=DIR PKMIFARE232_PORT=N

Export both (or pass --port N) and the library and pkmifare232 reach the
simulator. Runs until SIGINT (Ctrl-C) or SIGTERM; then removes the link,
the folder when it created it, and writes --save.

A client killed outright (kill -9) frees the line at once: the
library holds it by a lock that ends with the process.)";
        p.options = {
            {"port-dir", Value::kFile, "DIR",
             "folder for the link (created if missing); default: a\n"
             "new temporary folder, removed on exit"},
            {"port", Value::kNumber, "N", "port number, i.e. the link name comN (default 1)", 0, 255},
            {"card", Value::kFile, "FILE", card_help.c_str()},
            {"card-type", Value::kChoice, "SIZE",
             "without --card: a factory-fresh card of this size\n"
             "(default 1k)",
             0, 0, {"mini", "1k", "4k"}},
            {"save", Value::kFile, "FILE",
             "write the card to FILE on exit (may equal --card), in\n"
             "the format its name ends in (else --format, else raw);\n"
             "written whole or not at all; a link is followed, a\n"
             "FIFO or device written into. Checked at start: a\n"
             "destination that cannot be written stops it at once;\n"
             "so does a file with several hard links or of another\n"
             "owner, unless --in-place"},
            {"in-place", Value::kFlag, nullptr,
             "write an existing --save file in place, keeping its\n"
             "hard links, owner and mode, rather than replacing it\n"
             "(a save that is interrupted then leaves it cut short)"},
            {"format", Value::kChoice, "NAME", format_help.c_str(), 0, 0, formats::format_choices()},
            {"no-card", Value::kFlag, nullptr, "start with no card in the field"},
            {"writable-block0", Value::kFlag, nullptr,
             "a card whose block 0 takes an ordinary write (some\n"
             "clone cards); a genuine card refuses it"},
            {"sak", Value::kHex, "HEX",
             "the SAK the card answers (08, 88, 28, 18, 38, 09,\n"
             "...); default: the one the card file states (a Flipper\n"
             "SAK line, a JSON Card that differs from block 0), else\n"
             "the size's own (08 1K, 18 4K, 09 Mini). Block 0 is\n"
             "served as stored, whatever SAK byte it holds"},
            {"atqa", Value::kHex, "HEX",
             "the ATQA the card answers, high byte first (0004,\n"
             "0002, ...); default as for --sak (0004, 0002, 0004)"},
            {"password", Value::kHex, "HEX", "the reader's password (default 00 00 00 00 00 00)"},
            {"gap", Value::kNumber, "MS", gap_help.c_str(), sim::kMinGapMs, sim::kMaxGapMs},
            {"paced", Value::kFlag, nullptr, "send at the real 19200 baud (about 0.52 ms a byte)"},
            {"reader-version", Value::kHex, "HEX", "the 3 version bytes (default 01 02 03)"},
            {"state", Value::kNumber, "BYTE", "the reader's state byte (default 0x01)", 0, 255},
            {"fault", Value::kText, "NAME[:COUNT]|NAME@N", faults.c_str()},
            {"trace", Value::kFlag, nullptr,
             "print each frame received (<) and sent (>) on\n"
             "standard output, key bytes shown as **"},
            {"commands", Value::kFlag, nullptr,
             "read control commands from standard input, one per\n"
             "line (answered \"ok\" or \"error: ...\" on stdout):\n"
             "  fault NAME [COUNT]   fault NAME@N\n"
             "  card remove          card insert\n"
             "  card load FILE       card save FILE\n"
             "  gap MS               paced on|off\n"
             "  status               quit"},
            {"quiet", Value::kFlag, nullptr, "no banner on standard error"},
            {"help", Value::kFlag, nullptr, "this help", 0, 0, {}, 'h'},
            {"version", Value::kFlag, nullptr, "show the simulator's version"},
            cli::generate_option(),
        };
        p.sections = {
            {"EXIT STATUS", R"(0 stopped by a signal or 'quit'; 1 failure (no pseudo-terminal, link
exists); 2 usage error; 3 file error (card file missing or malformed,
--save not writable).)"},
            {"SEE ALSO", "pkmifare232(1)"},
        };
        p.examples = R"TXT(pkmifare232-sim                          # Ctrl-C to stop
eval "export $(pkmifare232-sim --port 3 > sim.out & sleep 0.5; head -n1 sim.out)"
pkmifare232-sim --card card.bin --save card.bin --trace
pkmifare232-sim --card card.nfc --save card.json
pkmifare232-sim --port-dir /tmp/ports --port 2 --fault silence:1000   # a dead reader)TXT";
        return p;
    }();
    return p;
}

// Thrown to end the program with an exit status and a message for standard error. main catches it;
// control catches it too, so that a failed card command costs an error line and not the run.
struct Stop {
    int code;
    std::string message;
};

// A card file of any format, a card of the size it describes. Data blocks
// it did not read are zeros. A trailer it did not read is no configuration
// to serve (zeros there, or proxmark3's zero access bytes, would make the
// sector refuse every key): it gets the transport configuration, with the
// keys the file knows for the sector and the factory key for the others.
// The SAK and ATQA it answers are those the file states as the card's
// answer, where it does (a Flipper file's SAK and ATQA lines, a JSON
// Card that says otherwise than block 0); block 0's are card data.
struct LoadedCard {
    sim::CardMemory card;
    std::optional<uint8_t> sak;
    std::optional<uint16_t> atqa;
};
LoadedCard load_card(const std::string& path, std::optional<formats::Format> forced = {}) {
    card::CardImage image;
    formats::Format format;
    std::string why;
    if (!formats::read_card_file(path, forced, &image, &format, &why))
        throw Stop{kExitFile, why};
    if (image.none_read()) throw Stop{kExitFile, path + ": it holds no card data"};
    sim::CardMemory card = sim::fresh_card(image.size);
    std::memcpy(card.data(), image.data.data(), card.size());
    for (int s = 0; s < image.sectors(); ++s) {
        if (image.read.test(static_cast<std::size_t>(card::trailer_of(s)))) continue;
        uint8_t* t = card.data() + card::trailer_of(s) * card::kBlockSize;
        const sim::CardMemory fresh = sim::fresh_card(image.size);
        std::memcpy(t, fresh.data() + card::trailer_of(s) * card::kBlockSize, card::kBlockSize);
        const card::SectorKeys& k = image.keys[static_cast<std::size_t>(s)];
        if (k.a) card::put_key_a(t, *k.a);
        if (k.b) card::put_key_b(t, *k.b);
    }
    return LoadedCard{card, image.sak, image.atqa};
}

// --card-type mini|1k|4k: a factory-fresh card of that size.
std::optional<card::CardSize> card_type_option(const cli::Parsed& a) {
    const auto v = a.last("card-type");
    if (!v) return std::nullopt;
    for (card::CardSize size : card::kCardSizes) {
        std::string name = card::geometry(size).name;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (*v == name) return size;
    }
    throw Stop{kExitUsage, "--card-type wants mini, 1k or 4k, not '" + *v + "'"};
}

// In the format the name ends in (`forced` where it says nothing); raw
// when neither says.
void save_card(const std::string& path, const sim::CardMemory& card, std::optional<uint8_t> sak,
               std::optional<uint16_t> atqa, std::optional<formats::Format> forced = {}) {
    card::CardSize size = card::CardSize::k1K;
    card::size_from_bytes(static_cast<int>(card.size()), &size);
    card::CardImage image = card::image_from_raw(card.data(), size);
    image.sak = sak;
    image.atqa = atqa;
    const formats::Format f =
        formats::format_by_extension(path).value_or(forced.value_or(formats::Format::kRaw));
    Bytes out;
    std::string why;
    if (!formats::encode_card(f, image, &out, &why) ||
        !write_output(path, out.data(), out.size(), &why))
        throw Stop{kExitFile, why};
}

// Makes a string one shell word, so that the line announce prints can be passed to eval. Strings
// made only of the listed characters stay bare; an empty one must be quoted, or the word would
// vanish.
std::string shell_quote(const std::string& s) {
    if (!s.empty() &&
        s.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@%") ==
            std::string::npos)
        return s;
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// ---- signals: a self-pipe wakes the main loop
int g_signal_pipe[2] = {-1, -1};
// Runs in signal context, where only async-signal-safe calls such as write are allowed, so it just
// puts one byte in the pipe and leaves the shutdown to the main loop.
void on_signal(int sig) {
    // write may change errno, and the interrupted code may be about to read its own.
    const int saved = errno;
    const char c = static_cast<char>(sig);
    // The write end does not block: if the pipe is full the byte is lost, which does no harm,
    // since the bytes already there wake serve.
    ssize_t ignored = ::write(g_signal_pipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

// ---- trace: called on the simulator's thread
struct TraceSink {
    std::mutex mutex;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

void trace_line(const char* line, void* ctx) {
    auto* sink = static_cast<TraceSink*>(ctx);
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sink->start).count();
    std::lock_guard<std::mutex> lock(sink->mutex);
    std::printf("[%9.3f] %s\n", t, line);
    std::fflush(stdout);
}

struct Settings {
    std::string port_dir;
    long port = 1;
    std::string card_file, save_file;
    std::optional<formats::Format> format;  // where the file names say nothing
    bool no_card = false, writable_block0 = false, paced = false, trace = false, commands = false, quiet = false;
    sim::Options options;
    std::vector<std::pair<sim::Fault, int>> faults;
    std::vector<std::pair<sim::WriteFault, int>> write_faults;
};

Settings parse(int argc, char** argv) {
    cli::Parsed a;
    try {
        a = cli::parse(program(), argc, argv);
    } catch (const cli::UsageError& e) {
        throw Stop{kExitUsage, e.message};
    }
    if (const auto g = a.last("generate")) {
        std::fputs(cli::generated_text(program(), *g).c_str(), stdout);
        std::exit(0);
    }
    if (a.has("help")) {
        std::fputs(cli::usage_text(program()).c_str(), stdout);
        std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
    }
    if (a.has("version")) {
        std::printf("%s %s\n", kProgram, PKM_VERSION);
        std::exit(0);
    }
    if (!a.positional.empty()) throw Stop{kExitUsage, "unknown argument '" + a.positional[0] + "'"};
    Settings s;
    long n;
    s.port_dir = a.last("port-dir").value_or("");
    if (auto v = a.last("port")) parse_int(*v, 0, 255, &s.port);
    s.card_file = a.last("card").value_or("");
    if (const auto size = card_type_option(a)) {
        if (!s.card_file.empty())
            throw Stop{kExitUsage, "give --card or --card-type: a card file has its own size"};
        s.options.card = sim::fresh_card(*size);
    }
    s.save_file = a.last("save").value_or("");
    set_in_place(a.has("in-place"));
    if (auto v = a.last("format")) s.format = formats::format_by_name(*v);
    s.no_card = a.has("no-card");
    s.writable_block0 = a.has("writable-block0");
    if (auto v = a.last("sak")) {
        Bytes b;
        std::string why;
        if (!parse_hex(*v, &b, &why) || b.size() != 1)
            throw Stop{kExitUsage, "--sak wants one byte in hex (08, 88, 18, ...), not '" + *v + "'"};
        s.options.sak = b[0];
    }
    if (auto v = a.last("atqa")) {
        Bytes b;
        std::string why;
        if (!parse_hex(*v, &b, &why) || b.size() != 2)
            throw Stop{kExitUsage, "--atqa wants two bytes in hex, high byte first (0004, 0002, "
                                   "...), not '" + *v + "'"};
        s.options.atqa = static_cast<uint16_t>(b[0] << 8 | b[1]);
    }
    if (auto v = a.last("password")) {
        Key k;
        std::string why;
        if (!parse_key(*v, &k, &why)) throw Stop{kExitUsage, "malformed --password: " + why};
        std::memcpy(s.options.password.data(), k.data(), 6);
    }
    if (auto v = a.last("gap"); v && parse_int(*v, sim::kMinGapMs, sim::kMaxGapMs, &n))
        s.options.gap_ms = static_cast<unsigned>(n);
    s.options.paced = a.has("paced");
    if (auto v = a.last("reader-version")) {
        Bytes b;
        std::string why;
        if (!parse_hex(*v, &b, &why) || b.size() != 3)
            throw Stop{kExitUsage, "--reader-version wants 3 bytes in hex"};
        std::memcpy(s.options.version.data(), b.data(), 3);
    }
    if (auto v = a.last("state"); v && parse_int(*v, 0, 255, &n))
        s.options.state = static_cast<uint8_t>(n);
    for (const std::string& v : a.all("fault")) {
        sim::Fault f;
        int count;
        sim::WriteFault w;
        if (parse_write_fault(v, &w, &count)) {
            s.write_faults.emplace_back(w, count);
            continue;
        }
        if (!parse_fault(v, &f, &count))
            throw Stop{kExitUsage, "unknown fault '" + v + "' (see --help for the list)"};
        s.faults.emplace_back(f, count);
    }
    s.trace = a.has("trace");
    s.commands = a.has("commands");
    s.quiet = a.has("quiet");
    if (s.faults.size() > 1 || s.write_faults.size() > 1)
        throw Stop{kExitUsage, "one --fault at start (and one NAME@N); --commands can inject more later"};
    return s;
}

// Handles one control line; false for "quit".
bool control(sim::Simulator& simulator, const std::string& line) {
    auto reply = [](const std::string& s) {
        std::printf("%s\n", s.c_str());
        std::fflush(stdout);
    };
    const ControlLine c = parse_control_line(line);
    switch (c.kind) {
        case ControlLine::kEmpty:
            return true;
        case ControlLine::kQuit:
            reply("ok");
            return false;
        case ControlLine::kFault:
            simulator.inject(c.fault, c.count);
            // "fault none" clears the write faults too.
            if (c.fault == sim::Fault::kNone) simulator.inject_write_fault(sim::WriteFault::kNone);
            break;
        case ControlLine::kWriteFault:
            simulator.inject_write_fault(c.write_fault, c.count);
            break;
        case ControlLine::kCard:
            simulator.set_card_present(c.flag);
            break;
        case ControlLine::kCardLoad:
        case ControlLine::kCardSave:
            try {
                if (c.kind == ControlLine::kCardLoad) {
                    const LoadedCard loaded = load_card(c.path);
                    simulator.set_card(loaded.card, loaded.sak, loaded.atqa);
                } else {
                    std::optional<uint8_t> sak;
                    std::optional<uint16_t> atqa;
                    simulator.answer(&sak, &atqa);
                    save_card(c.path, simulator.card(), sak, atqa);
                }
            } catch (const Stop& e) {
                reply("error: " + e.message);
                return true;
            }
            break;
        case ControlLine::kGap:
            simulator.set_gap_ms(c.gap_ms);
            break;
        case ControlLine::kPaced:
            simulator.set_paced(c.flag);
            break;
        case ControlLine::kStatus:
            reply("requests " + std::to_string(simulator.requests_handled()) + " acks " +
                  std::to_string(simulator.acks_received()));
            return true;
        case ControlLine::kMalformed:
            reply("error: unknown or malformed command '" + line + "'");
            return true;
    }
    reply("ok");
    return true;
}

// Signals are caught from the start, so that one arriving during start-up
// still ends in the clean shutdown.
void catch_signals() {
    // The pipe comes before the handlers, since on_signal writes to it. A byte that arrives during
    // start-up stays in the pipe until serve polls it.
    if (::pipe(g_signal_pipe) != 0) throw Stop{kExitFailure, "pipe failed"};
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // SIGHUP is included so that closing the terminal also removes the link and saves the card.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// The simulated reader's options from the settings: its card, and what a
// long run needs.
void settle_options(Settings& s, TraceSink* sink) {
    if (!s.card_file.empty()) {
        const LoadedCard loaded = load_card(
            s.card_file, formats::format_by_extension(s.card_file) ? std::nullopt : s.format);
        s.options.card = loaded.card;
        // --sak and --atqa go before what the file states.
        if (!s.options.sak) s.options.sak = loaded.sak;
        if (!s.options.atqa) s.options.atqa = loaded.atqa;
    }
    // A run whose card could not be saved at its end is not started.
    if (!s.save_file.empty()) {
        std::string why;
        if (!check_output(s.save_file, &why)) throw Stop{kExitFile, "--save: " + why};
    }
    s.options.card_present = !s.no_card;
    s.options.writable_block0 = s.writable_block0;
    // Nothing here reads the byte record back; a long-running simulator
    // must not keep everything it was ever sent.
    s.options.record = false;
    if (s.trace) {
        s.options.trace = trace_line;
        s.options.trace_ctx = sink;
    }
}

// The port folder and the com<N> name in it, checked before anything
// starts; the folder is removed at the end when it was made here.
class PortFolder {
public:
    // The folder is a new temporary one, the named one made now, or the named one that was already
    // there. made_ is set in the first two cases only, and only then may remove() delete it.
    explicit PortFolder(Settings& s) {
        if (s.port_dir.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pkmifare232-sim.XXXXXX";
            // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer with its own
            // terminating zero.
            std::vector<char> buf(tmpl.begin(), tmpl.end());
            buf.push_back('\0');
            if (::mkdtemp(buf.data()) == nullptr)
                throw Stop{kExitFailure,
                           "cannot create a temporary folder: " + std::string(std::strerror(errno))};
            s.port_dir = buf.data();
            made_ = true;
        } else if (::mkdir(s.port_dir.c_str(), 0755) == 0) {
            // mkdir itself tells whether the folder was there: success means it was made here.
            // Testing first would leave a moment for another process to make it. Only the last
            // folder of the path is created; its parent must exist.
            made_ = true;
        } else if (errno != EEXIST) {
            throw Stop{kExitFailure, "cannot create " + s.port_dir + ": " + std::strerror(errno)};
        }
        dir_ = s.port_dir;
        link_ = s.port_dir + "/com" + std::to_string(s.port);
        struct stat st;
        // lstat looks at the link itself: stat would call a dangling link missing, and symlink in
        // run would then fail because the name is taken.
        if (::lstat(link_.c_str(), &st) != 0) return;
        // A link left by a simulator that was killed outright points nowhere.
        if (S_ISLNK(st.st_mode) && ::stat(link_.c_str(), &st) != 0) {
            ::unlink(link_.c_str());
            return;
        }
        // Called by hand, as a constructor that throws leaves no object for the caller to clean
        // up. Whatever holds the name is left alone.
        remove();
        throw Stop{kExitFailure, link_ + " already exists (another simulator on port " +
                                     std::to_string(s.port) +
                                     "?); choose another --port or --port-dir"};
    }
    const std::string& link() const { return link_; }
    // There is no destructor to do this, so run calls it on its ways out. rmdir takes only an
    // empty folder: the link must be unlinked first, and a folder in which others have put files
    // survives. Clearing made_ makes a second call do nothing.
    void remove() {
        if (made_) ::rmdir(dir_.c_str());
        made_ = false;
    }

private:
    std::string dir_, link_;
    bool made_ = false;
};

// The first line for scripts, then (unless --quiet) what runs where.
void announce(const Settings& s, const sim::Simulator& simulator, const std::string& link) {
    std::printf("PKMIFARE232_PORT_DIR=%s PKMIFARE232_PORT=%ld\n", shell_quote(s.port_dir).c_str(),
                s.port);
    std::fflush(stdout);
    if (s.quiet) return;
    card::CardSize size = card::CardSize::k1K;
    card::size_from_bytes(static_cast<int>(s.options.card.size()), &size);
    const std::string fresh = std::string("a factory-fresh ") + card::geometry(size).name +
                              " card, UID DE AD BE EF";
    std::string card = s.no_card             ? "no card in the field"
                       : s.card_file.empty() ? fresh
                                             : "the card from " + s.card_file;
    std::fprintf(
        stderr,
        "%s: simulated reader on %s, reachable as port %ld through %s\n"
        "  %s; reader password %s\n"
        "  try:  export PKMIFARE232_PORT_DIR=%s PKMIFARE232_PORT=%ld; pkmifare232 version\n"
        "  stop: Ctrl-C or kill %ld\n",
        kProgram, simulator.device().c_str(), s.port, link.c_str(), card.c_str(),
        s.options.password == sim::Key{} ? "00 00 00 00 00 00 (default)" : "set by --password",
        shell_quote(s.port_dir).c_str(), s.port, static_cast<long>(::getpid()));
}

// Serves until a signal, or a 'quit' among the control lines on standard
// input (with --commands).
void serve(sim::Simulator& simulator, bool commands) {
    bool watch_stdin = commands;
    // Holds input not yet ended by a newline, since a read can stop anywhere: "card rem" and then
    // "ove" with its newline are run as one "card remove".
    std::string pending;
    for (bool running = true; running;) {
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // With a count of 1 poll looks only at the signal pipe, so standard input is left alone
        // unless commands were asked for, and again once it has ended. The -1 waits without limit.
        const int n = ::poll(fds, watch_stdin ? 2 : 1, -1);
        if (n < 0) {
            // The signal that filled the pipe also interrupts poll; the next round finds the byte
            // there.
            if (errno == EINTR) continue;
            break;
        }
        // Checked before standard input, so a stop request is not held up by waiting commands. The
        // byte is not read, as which signal came makes no difference.
        if (fds[0].revents) break;
        if (watch_stdin && fds[1].revents) {
            char buf[512];
            const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
            // At its end a pipe stays readable, so watching it further would turn the loop into a
            // busy one.
            if (got <= 0) {
                watch_stdin = false;  // end of commands; keep serving
                continue;
            }
            pending.append(buf, static_cast<std::size_t>(got));
            // One read can bring several commands; running is tested too, so lines after "quit"
            // are not carried out.
            for (std::size_t nl; running && (nl = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                running = control(simulator, line);
            }
        }
    }
}

int run(int argc, char** argv) {
    Settings s = parse(argc, argv);
    catch_signals();
    TraceSink sink;
    settle_options(s, &sink);
    PortFolder folder(s);

    sim::Simulator simulator(s.options);
    if (!simulator.start()) {
        folder.remove();
        throw Stop{kExitFailure, "cannot start the simulated reader (no pseudo-terminal?)"};
    }
    // Its own line is no place for a saved card.
    set_reader_port(simulator.device());
    for (const auto& [fault, count] : s.faults) simulator.inject(fault, count);
    for (const auto& [fault, nth] : s.write_faults) simulator.inject_write_fault(fault, nth);
    if (::symlink(simulator.device().c_str(), folder.link().c_str()) != 0) {
        const std::string why = std::strerror(errno);
        simulator.stop();
        folder.remove();
        throw Stop{kExitFailure, "cannot create " + folder.link() + ": " + why};
    }
    announce(s, simulator, folder.link());
    serve(simulator, s.commands);

    // No new client may find the port while it goes away.
    ::unlink(folder.link().c_str());
    folder.remove();
    const sim::CardMemory card = simulator.card();
    std::optional<uint8_t> sak;
    std::optional<uint16_t> atqa;
    simulator.answer(&sak, &atqa);
    simulator.stop();
    if (!s.save_file.empty()) save_card(s.save_file, card, sak, atqa, s.format);
    if (!s.quiet)
        std::fprintf(stderr, "%s: stopped%s\n", kProgram,
                     s.save_file.empty() ? "" : (", card saved to " + s.save_file).c_str());
    return kExitOk;
}

}  // namespace
}  // namespace pkm::tools

int main(int argc, char** argv) {
    try {
        return pkm::tools::run(argc, argv);
    } catch (const pkm::tools::Stop& e) {
        std::fprintf(stderr, "%s: %s\n", pkm::tools::kProgram, e.message.c_str());
        return e.code;
    }
}
