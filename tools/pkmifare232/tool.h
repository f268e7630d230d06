// What the command files of pkmifare232 share: the run's context, the two
// ways a command fails, argument helpers and the traced library calls.
#ifndef PKM_TOOLS_PKMIFARE232_TOOL_H
#define PKM_TOOLS_PKMIFARE232_TOOL_H

#include <cstdint>
#include <string>

#include "tools/cli/command_table.h"
#include "json_out.h"
#include "card/key_file.h"
#include "card/model/card.h"
#include "card/write_safety.h"
#include "tools/common/exit_codes.h"
#include "card/read_file.h"
#include "card/model/hex.h"
#include "protocol/requests.h"

namespace pkm::tools {

// The commands work on cards: the card model's and the card files' names,
// unqualified.
using namespace pkm::card;

// Key modes understood by the reader.
constexpr int kKeyModeA = protocol::request::kKeyModeA;
constexpr int kKeyModeB = protocol::request::kKeyModeB;

extern const char* const kProgram;

// The program's command table (table.cpp).
const cli::Program& program();

// A usage error: exit 2, with a hint to the help.
struct Usage {
    std::string message;
};
// Any other failure, with its exit code.
struct Failure {
    int exit;
    std::string message;
    int result = -1;  // the library's result, when it decided
};

struct Context {
    cli::Parsed args;
    std::string command;
    bool json = false;
    bool trace = false;
    int port = 1;
    bool open = false;
    bool partial = false;         // the command did part of its work (exit kExitPartial)
    int exit = 0;                 // else the status of a command that ended with a result
                                  // other than success (blocks left, interrupted, ...)
    bool stdout_is_data = false;  // a dump goes to standard output: text to stderr
    Json out;                     // the JSON result, filled by the command

    // Text for humans; nothing with --json.
    void say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void warn(const std::string& s) const;
};

// ---- arguments (args.cpp) ----
long int_option(const cli::Parsed& args, const std::string& name, long lo, long hi, long fallback);
long int_arg(const std::string& text, const char* what, long lo, long hi);
int block_arg(const Context& ctx, std::size_t i);

// ---- results and the port (calls.cpp) ----
std::string result_text(uint8_t r);
[[noreturn]] void fail_result(uint8_t r, const std::string& what);
// Whether another key may get past `r`: not the library's own codes (the
// line failed), nor a reader status no key changes.
bool key_could_help(uint8_t r);
void open_port(Context& ctx);
void close_port(Context& ctx);

// The library calls, each traced with --trace (keys shown as **).
uint8_t call_reset(Context& ctx);
uint8_t call_version(Context& ctx, uint8_t* ver);
uint8_t call_state(Context& ctx, uint8_t* state);
uint8_t call_beep(Context& ctx, bool light, int a, int b);
uint8_t call_sleep(Context& ctx, bool flag);
uint8_t call_password(Context& ctx, uint8_t code, const Key& pwd);
uint8_t call_change_password(Context& ctx, const Key& old_pwd, const Key& new_pwd);
uint8_t call_card_type(Context& ctx, int mode, uint8_t* type, uint8_t* info);
// A read the reader accepts (0) with more or fewer bytes than *len asked
// for is no success: it throws Failure (kExitBadAnswer).
uint8_t call_read(Context& ctx, int addr, int blocks, int offset, int mode, const Key& key,
                  int32_t* len, uint8_t* data);
uint8_t call_write(Context& ctx, int addr, int blocks, int offset, int mode, const Key& key,
                   int len, const uint8_t* data);
uint8_t call_change_key(Context& ctx, int addr, int mode, const Key& old_key, const Key& new_key);

// ---- the command table's rows, each declared beside its handlers ----
std::vector<cli::Command> reader_command_rows();  // reader_commands.cpp
std::vector<cli::Command> card_command_rows();    // card_commands.cpp
std::vector<cli::Command> dump_command_rows();    // dump_commands.cpp
std::vector<cli::Command> keys_command_rows();    // keys_command.cpp
std::vector<cli::Command> view_command_rows();    // view_command.cpp
std::vector<cli::Command> ports_command_rows();   // ports_command.cpp
std::vector<cli::Command> value_command_rows();   // value_command.cpp
std::vector<cli::Command> mad_command_rows();     // mad_command.cpp
std::vector<cli::Command> help_command_rows();    // main.cpp
// The manual's prose (manual.cpp): the description, the sections, the
// examples.
const char* manual_description();
std::vector<cli::Section> manual_sections();
const char* manual_examples();
// Options of the commands that take card keys: `own`, then the key options.
std::vector<cli::OptionUse> options_with_keys(std::vector<cli::OptionUse> own);

// The help command's handler (main.cpp), which the dispatcher knows.
void cmd_help(Context& ctx);

}  // namespace pkm::tools

#endif
