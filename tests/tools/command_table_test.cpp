// What the command table derives: parsing (over CLI11) with its messages,
// usage and command help, the man page and shell completion, on a small
// table of its own.
#include "tools/cli/command_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace pkm::tools::cli {
namespace {

using V = Value;

// Built once, on the first call, and shared read-only by the tests below. The expected strings in
// those tests are derived from these rows, so a changed summary, range or order here has to be
// matched there. `level`, `json`, `help` and `secret-mode` are listed as global; `read` and `save`
// name the other options they take, and `ping` names none.
const Program& program() {
    static const Program p = {
        "demo-tool",
        "9.8.7",
        "a tool to try the table on",
        "[--level N] COMMAND [ARGS]\nhelp [COMMAND]",
        "Does two things.\nOn two lines.\n\n    an indented list\n    of two lines",
        {
            {"level", V::kNumber, "N", "how loud, 0..9", 0, 9},
            {"json", V::kFlag, nullptr, "JSON output"},
            {"help", V::kFlag, nullptr, "show help", 0, 0, {}, 'h'},
            {"key", V::kHex, "HEX", "a key; repeatable"},
            {"key-type", V::kChoice, nullptr, "which key", 0, 0, {"A", "B", "AB"}},
            {"out", V::kFile, "FILE", "where to write"},
            {"force", V::kFlag, nullptr, "skip the checks"},
            {"secret-mode", V::kText, "WHAT", "for the build", 0, 0, {}, 0, true},
        },
        {"level", "json", "help", "secret-mode"},
        {
            {"read", "Card", "BLOCK [COUNT]", "read blocks", "Reads.", "demo-tool read 4",
             {{"key"}, {"key-type"}}, 1, 2},
            {"save", "Files", "FILE", "save the card", "Saves -- whole.", "demo-tool save c.bin",
             {{"key"}, {"force", "write even a locked sector"}}, 1, 1, true},
            {"ping", "Card", "", "ping", "Pings.", "demo-tool ping", {}, 0, 0},
        },
        {{"EXIT STATUS", "0   success\n2   usage error"}},
        "demo-tool read 4\ndemo-tool --json ping",
    };
    return p;
}

// Takes the vector by value so the program name can go in front as argv[0]. Unlike the argv of
// `main`, the array has no null pointer after its last element, so the count is the only bound
// `parse` gets.
Parsed run(std::vector<const char*> args) {
    args.insert(args.begin(), "demo-tool");
    return parse(program(), static_cast<int>(args.size()), args.data());
}

TEST(CommandTable, ParsesOptionsAnywhereAndArgumentsAsTheyCome) {
    // `values` is keyed by the long name, so `-h` lands under `help`. A flag stores one empty
    // string per occurrence: `--json --json` gives two. Repeated values keep their order, and a
    // choice stays as typed, `ab` and not `AB`. A lone `-` and whatever follows `--` are
    // positional.
    const struct {
        std::vector<const char*> args;
        const char* command;
        std::map<std::string, std::vector<std::string>> values;
        std::vector<std::string> positional;
    } cases[] = {
        {{"--level", "3", "read", "4"}, "read", {{"level", {"3"}}}, {"4"}},
        {{"read", "4", "--level=3", "5"}, "read", {{"level", {"3"}}}, {"4", "5"}},
        {{"--key", "A0", "read", "--key", "B0", "7"}, "read", {{"key", {"A0", "B0"}}}, {"7"}},
        {{"read", "--key-type", "ab", "1"}, "read", {{"key-type", {"ab"}}}, {"1"}},
        {{"read", "--", "-1"}, "read", {}, {"-1"}},
        {{"save", "-"}, "save", {}, {"-"}},
        {{"save", "--force", "--", "--odd-name"}, "save", {{"force", {""}}}, {"--odd-name"}},
        {{"read", "4", "-h"}, "read", {{"help", {""}}}, {"4"}},
        {{"--json", "--json", "ping"}, "ping", {{"json", {"", ""}}}, {}},
        {{"--key", "--json", "read", "1"}, "read", {{"key", {"--json"}}}, {"1"}},  // a value, whatever it looks like
        {{"--help"}, "", {{"help", {""}}}, {}},
        {{"--secret-mode", "x"}, "", {{"secret-mode", {"x"}}}, {}},
    };
    for (const auto& c : cases) {
        const Parsed p = run(c.args);
        const std::string what = c.args.empty() ? "" : c.args.front();
        // A line without a command, such as `--help` alone, leaves `command` null, which is
        // compared as an empty name.
        EXPECT_EQ(p.command ? p.command->name : "", std::string(c.command)) << what;
        EXPECT_EQ(p.values, c.values) << what;
        EXPECT_EQ(p.positional, c.positional) << what;
    }
    // Of repeated values `last` gives the latest, even when the command name stands between them.
    EXPECT_EQ(run({"--key", "A", "read", "--key", "B", "1"}).last("key"), "B");
}

TEST(CommandTable, RefusesWhatTheTableDoesNotAllowAndSaysWhat) {
    // The limits come from the table: `level` ends at 9, so 10 fails with the same message as the
    // non-number `x`; `read` takes one or two arguments, so the third is refused; `save` needs one
    // and names it by its usage text, FILE.
    const struct {
        std::vector<const char*> args;
        const char* says;
        const char* command;  // named for the error report
    } cases[] = {
        {{"--colour", "ping"}, "unknown option --colour", ""},
        {{"ping", "-x"}, "unknown option --x", "ping"},
        {{"frobnicate"}, "unknown command 'frobnicate'", "frobnicate"},
        {{"ping", "--key", "A0"}, "option --key does not apply to 'ping'", "ping"},
        {{"read", "4", "--key"}, "option --key needs a value", "read"},
        {{"--json=yes", "ping"}, "option --json takes no value", ""},
        {{"--level", "10", "ping"}, "--level wants a number from 0 to 9", "ping"},
        {{"--level", "x", "ping"}, "--level wants a number from 0 to 9", "ping"},
        {{"read", "--key-type", "C", "1"}, "--key-type wants A, B or AB, not 'C'", "read"},
        {{"read", "1", "2", "3"}, "too many arguments for 'read'", "read"},
        {{"ping", "now"}, "too many arguments for 'ping'", "ping"},
        {{"save"}, "'save' wants FILE", "save"},
    };
    for (const auto& c : cases) {
        try {
            run(c.args);
            // Reached only if `run` returned without throwing. The failure is recorded without
            // leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << c.says << ": accepted";
        } catch (const UsageError& e) {
            EXPECT_EQ(e.message, c.says);
        }
    }
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

TEST(CommandTable, UsageAndCommandHelpComeFromTheRows) {
    const std::string usage = usage_text(program());
    // Names are padded to 18 columns after the indent of 4: `--level N` is 9 characters and gets 9
    // spaces. `ping` is listed right after `read` under Card, although `save` stands between them
    // in the table, because commands are gathered by group.
    for (const char* part :
         {"NAME\n    demo-tool - a tool to try the table on\n",
          "SYNOPSIS\n    demo-tool [--level N] COMMAND [ARGS]\n    demo-tool help [COMMAND]\n",
          "DESCRIPTION\n    Does two things.\n", "COMMANDS\n  Card\n    read              read blocks\n"
          "    ping              ping\n  Files\n    save              save the card\n",
          "GLOBAL OPTIONS\n    --level N         how loud, 0..9\n",
          "    -h, --help        show help\n", "EXIT STATUS\n    0   success\n",
          "EXAMPLES\n    demo-tool read 4\n"})
        EXPECT_TRUE(contains(usage, part)) << part << "\n---\n" << usage;
    // The parser accepts this option, but its row ends in `true`, which keeps it out of the help.
    EXPECT_FALSE(contains(usage, "secret-mode"));

    // The result is dereferenced at once, so the table must keep a command named `save`. Its row
    // gives `--force` a text of its own, which replaces the general "skip the checks"; `--key` has
    // none and shows the general one.
    const std::string help = command_help(program(), *find_command(program(), "save"));
    for (const char* part :
         {"NAME\n    demo-tool save - save the card\n",
          "SYNOPSIS\n    demo-tool save FILE [--key HEX] [--force]\n",
          "OPTIONS\n    --key HEX         a key; repeatable\n"
          "    --force           write even a locked sector\n",
          "EXAMPLES\n    demo-tool save c.bin\n"})
        EXPECT_TRUE(contains(help, part)) << part << "\n---\n" << help;
}

TEST(CommandTable, ManPageHasEveryCommandAndEscapesRoff) {
    // The date is passed in, which keeps the `.TH` line the same on every run.
    const std::string man = man_page(program(), "2026-01-01");
    for (const char* part :
         {".TH DEMO-TOOL 1 \"2026-01-01\" \"demo-tool 9.8.7\" \"User Commands\"\n",
          ".SH NAME\ndemo\\-tool \\- a tool to try the table on\n", ".SS \"read BLOCK [COUNT]\"\n",
          ".SS \"save FILE\"\n", "Saves \\-\\- whole.\n", ".TP\n\\fB\\-\\-level\\fR \\fIN\\fR\n",
          ".PP\nDoes two things.\nOn two lines.\n.PP\n.nf\n    an indented list\n",
          ".SH EXIT STATUS\n.PP\n.nf\n0   success\n"})
        EXPECT_TRUE(contains(man, part)) << part << "\n---\n" << man;
    EXPECT_FALSE(contains(man, "secret"));
}

// Captures standard output only, so callers add `2>&1` to get error messages into the compared
// text.
std::string shell(const std::string& command) {
    std::string out;
    FILE* f = ::popen(command.c_str(), "r");
    if (!f) return "popen failed";
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    // This is a wait status, not the bare exit code: on Linux a command that exits with 1 shows up
    // as `[exit 256]`. The suffix makes a failed command differ from the expected output.
    const int status = ::pclose(f);
    return status == 0 ? out : out + "[exit " + std::to_string(status) + "]";
}

TEST(CommandTable, BashCompletionCompletesCommandsOptionsAndChoices) {
    // `mkdtemp` overwrites the X's in place, so this must be a writable array.
    char dir[] = "/tmp/pkm-complete.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/demo-tool";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before bash reads it.
    std::ofstream(script) << bash_completion(program());
    EXPECT_EQ(shell("bash -n " + script + " 2>&1"), "");
    const struct {
        const char* words;  // the line so far; the last word is completed
        const char* want;
    } cases[] = {
        {"demo-tool \"\"", "read save ping"},
        {"demo-tool p", "ping"},
        {"demo-tool --level 3 r", "read"},
        {"demo-tool --", "--level --json --help"},
        {"demo-tool read --k", "--key --key-type"},
        {"demo-tool read --key-type \"\"", "A B AB"},
        {"demo-tool ping --k", ""},
        {"demo-tool save FILE", "-"},  // replaced below by a file name
    };
    std::ofstream(std::string(dir) + "/card.bin") << "x";
    for (const auto& c : cases) {
        std::string words = c.words;
        std::string want = c.want;
        // The directory name is known only at run time, so this row's words and expected result
        // are built here.
        if (want == "-") {
            words = "demo-tool save " + std::string(dir) + "/ca";
            want = std::string(dir) + "/card.bin";
        }
        // `compopt` fails outside a real completion, so an empty function stands in for it. The
        // index points at the last word: `demo-tool read --k` has three words, so COMP_CWORD is 2.
        // The script sits in single quotes, so `words` must not contain any.
        const std::string cmd = "bash -c 'compopt() { :; }; source " + script +
                                "; COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));"
                                " _demo_tool; echo \"${COMPREPLY[*]}\"' 2>&1";
        EXPECT_EQ(shell(cmd), want + "\n") << words;
    }
    // `rmdir` removes only an empty directory, so both files go first.
    std::remove((std::string(dir) + "/card.bin").c_str());
    std::remove(script.c_str());
    ::rmdir(dir);
}

TEST(CommandTable, ZshCompletionNamesEveryCommandWithItsSummary) {
    const std::string z = zsh_completion(program());
    // Searching backwards from position 0 can match only at the very start, where zsh looks for
    // the `#compdef` tag.
    EXPECT_EQ(z.rfind("#compdef demo-tool\n", 0), 0u);
    for (const char* part : {"'read:read blocks'", "'save:save the card'",
                             "'--level[how loud, 0..9]:N: '", "save) _arguments $global",
                             "'--key-type[which key]:key-type:(A B AB)'", "'*:file:_files'"})
        EXPECT_TRUE(contains(z, part)) << part << "\n---\n" << z;
    EXPECT_FALSE(contains(z, "secret"));
}

}  // namespace
}  // namespace pkm::tools::cli
