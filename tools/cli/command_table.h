// A program's commands and options as one table. Option parsing (through
// CLI11), the usage text, each command's help, the man page and the shell
// completion scripts are all derived from it, never written by hand.
#ifndef PKM_TOOLS_CLI_COMMAND_TABLE_H
#define PKM_TOOLS_CLI_COMMAND_TABLE_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pkm::tools {

struct Context;  // what a command handler works on; the tool's own

namespace cli {

enum class Value {
    kFlag,    // no value
    kNumber,  // decimal or 0x hex within [lo, hi]
    kChoice,  // one of `choices` (case as given, or all lower / upper)
    kHex,     // hex bytes; checked by the command, which knows their meaning
    kFile,    // a file name ('-' where the help says so)
    kText,    // anything
};

struct Option {
    const char* name;        // long name, without "--"
    Value value = Value::kFlag;
    const char* value_name = nullptr;  // "N", "FILE", ...
    const char* help = "";   // may span lines
    long lo = 0, hi = 0;     // kNumber
    std::vector<std::string> choices = {};  // kChoice
    char short_name = 0;     // 'h' for -h
    bool hidden = false;     // not in help, man page or completion
};

// A command's use of an option, with its own help text where the general
// one does not fit ("write part of one block").
struct OptionUse {
    const char* name;
    const char* help = nullptr;
    const char* value_name = nullptr;  // in this command's synopsis and help, in place of the option's
};

using Handler = void (*)(Context&);

struct Command {
    const char* name;
    const char* group;     // heading in the command list ("Reader", "Card", ...)
    const char* args;      // synopsis after the name: "BLOCK [COUNT]"
    const char* summary;   // one line, lower case, no full stop
    const char* description;  // paragraphs, unindented
    const char* examples;     // lines of shell, with trailing comments
    std::vector<OptionUse> options = {};
    std::size_t min_args = 0, max_args = 0;
    bool file_args = false;  // positional arguments are file names
    Handler handler = nullptr;
    const char* more_synopsis = nullptr;  // further synopsis lines
};

struct Section {
    const char* title;  // "EXIT STATUS"
    const char* text;   // indented by the generators
};

struct Program {
    const char* name;
    const char* version;
    const char* summary;
    const char* synopsis;     // lines after the name, one synopsis a line
    const char* description;
    std::vector<Option> options;   // every option of the program
    std::vector<std::string> global;  // options every command takes
    std::vector<Command> commands;    // empty: a program without commands
    std::vector<Section> sections;    // after the options, before EXAMPLES
    const char* examples;
};

// The hidden option every program has for its build: --generate man|bash|zsh.
Option generate_option();

const Option* find_option(const Program& p, const std::string& name);
const Command* find_command(const Program& p, const std::string& name);
// Whether `command` (nullptr: the program itself) takes the option.
bool takes_option(const Program& p, const Command* command, const std::string& name);

// ---- parsing ----

struct Parsed {
    const Command* command = nullptr;
    std::string command_name;  // also when parsing failed, for error reports
    std::map<std::string, std::vector<std::string>> values;  // every occurrence
    std::vector<std::string> positional;

    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::optional<std::string> last(const std::string& name) const;
    const std::vector<std::string>& all(const std::string& name) const;
};

struct UsageError {
    std::string message;
};

// Parses argv against the table. Options go before or after the command;
// "--name value" and "--name=value" both work; "--" ends the options. A
// number outside its range, a choice not offered, an unknown option, an
// option the command does not take, a missing value or too many arguments
// throw UsageError with a message naming it. "help" as the command is left
// to the caller, like any other command of the table.
Parsed parse(const Program& p, int argc, const char* const* argv);

// ---- generated texts ----

std::string usage_text(const Program& p);                       // --help
std::string command_help(const Program& p, const Command& c);   // CMD --help
std::string man_page(const Program& p, const char* date);       // roff, section 1
std::string bash_completion(const Program& p);
std::string zsh_completion(const Program& p);
// What the build asks for with --generate: "man", "bash" or "zsh".
std::string generated_text(const Program& p, const std::string& what);
// Text put together from parts (some generated): its paragraphs of plain
// lines filled to `width`; paragraphs with indented lines keep their layout.
std::string fill(const std::string& text, std::size_t width = 72);

}  // namespace cli
}  // namespace pkm::tools

#endif
