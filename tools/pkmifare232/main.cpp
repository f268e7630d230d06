// pkmifare232: the card reader from a shell. One subcommand per exported
// function of the library, plus whole-card commands and ports; all of them
// are rows of the command table (table.cpp).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "tools/common/exit_guard.h"
#include "tools/common/output_file.h"
#include "tools/common/port_diag.h"
#include "tool.h"
#include "protocol/result.h"

namespace pkm::tools {

void cmd_help(Context& ctx) {
    if (ctx.args.positional.empty()) {
        std::fputs(cli::usage_text(program()).c_str(), stdout);
        return;
    }
    const std::string& name = ctx.args.positional.front();
    const cli::Command* c = cli::find_command(program(), name);
    if (!c) throw Usage{"unknown command '" + name + "'"};
    std::fputs(cli::command_help(program(), *c).c_str(), stdout);
}

// The help command's row of the command table.
std::vector<cli::Command> help_command_rows() {
    return {
        {"help", "Help", "[COMMAND]", "show the help, or a command's",
         "Shows the tool's help, or with COMMAND that command's help.",
         "pkmifare232 help\npkmifare232 help dump", {}, 0, 1, false, cmd_help},
    };
}

namespace {

// A failure: its message on standard error, and with --json the error
// object on standard output.
int report(Context& ctx, const Failure& f) {
    close_port(ctx);
    std::fprintf(stderr, "%s: %s\n", kProgram, f.message.c_str());
    if (ctx.json) {
        Json j;
        j.boolean("ok", false).str("command", ctx.command).num("exit", f.exit);
        if (f.result >= 0) {
            j.num("result", f.result);
            if (const char* n = protocol::result_name(static_cast<uint8_t>(f.result)))
                j.str("result_name", n);
            else
                j.str("result_name", "ReaderStatus");
        }
        j.str("error", f.message);
        std::printf("%s\n", j.text().c_str());
    }
    return f.exit;
}

int run(int argc, char** argv) {
    Context ctx;
    try {
        try {
            ctx.args = cli::parse(program(), argc, argv);
        } catch (const cli::UsageError& e) {
            // Name the command in the report when the words did.
            for (int i = 1; i < argc; ++i)
                if (cli::find_command(program(), argv[i])) {
                    ctx.command = argv[i];
                    break;
                }
            for (int i = 1; i < argc; ++i) ctx.json |= std::strcmp(argv[i], "--json") == 0;
            throw Usage{e.message};
        }
        ctx.json = ctx.args.has("json");
        ctx.trace = ctx.args.has("trace");
        if (const auto g = ctx.args.last("generate")) {
            // The build's texts: the man page and completion scripts.
            std::fputs(cli::generated_text(program(), *g).c_str(), stdout);
            return kExitOk;
        }
        if (ctx.args.has("version")) {
            std::printf("%s %s\n", kProgram, program().version);
            return kExitOk;
        }
        if (!ctx.args.command) {
            if (ctx.args.has("help")) {
                std::fputs(cli::usage_text(program()).c_str(), stdout);
                return kExitOk;
            }
            throw Usage{"no command given"};
        }
        ctx.command = ctx.args.command->name;
        if (ctx.args.has("help") || ctx.args.command->handler == cmd_help) {
            if (ctx.args.has("help")) ctx.args.positional = {ctx.command};
            cmd_help(ctx);
            return kExitOk;
        }
        long port = 1;
        if (const char* e = std::getenv("PKMIFARE232_PORT"); e && *e && !ctx.args.has("port")) {
            if (!parse_int(e, 0, 255, &port))
                throw Usage{"PKMIFARE232_PORT must be a port number from 0 to 255"};
        }
        ctx.port = static_cast<int>(int_option(ctx.args, "port", 0, 255, port));
        // Every output of every command follows these: none goes into the
        // reader's own line, opened or not (convert opens none).
        set_reader_port(port_path(ctx.port));
        set_in_place(ctx.args.has("in-place"));
        ctx.args.command->handler(ctx);
        close_port(ctx);
        const int code = ctx.exit ? ctx.exit : ctx.partial ? kExitPartial : kExitOk;
        if (ctx.json) {
            Json j;
            if (code != kExitOk)
                j.boolean("ok", false).str("command", ctx.command).num("exit", code);
            else
                j.boolean("ok", true).str("command", ctx.command);
            std::printf("%s\n", j.merge(ctx.out).text().c_str());
        }
        return code;
    } catch (const Usage& u) {
        close_port(ctx);
        std::fprintf(stderr, "%s: %s\n", kProgram, u.message.c_str());
        std::fprintf(stderr, "Try '%s %s--help'.\n", kProgram,
                     cli::find_command(program(), ctx.command) ? (ctx.command + " ").c_str() : "");
        if (ctx.json)
            std::printf("%s\n", Json()
                                    .boolean("ok", false)
                                    .str("command", ctx.command)
                                    .num("exit", kExitUsage)
                                    .str("error", u.message)
                                    .text()
                                    .c_str());
        return kExitUsage;
    } catch (const Failure& f) {
        return report(ctx, f);
    } catch (const std::bad_alloc&) {
        // Input files are read in bounded memory; this is the machine's
        // limit (ulimit -v, a container's), not a fault to end on abort.
        return report(ctx, Failure{kExitFailure, "out of memory"});
    } catch (const std::exception& e) {
        return report(ctx, Failure{kExitFailure, std::string("internal error: ") + e.what()});
    }
}

}  // namespace
}  // namespace pkm::tools

int main(int argc, char** argv) {
    // Ctrl-C, kill, a hang-up, or output to a pipe that closes early
    // (| head): end at once, quietly, with the port released.
    pkm::tools::install_exit_guard();
    int code = pkm::tools::run(argc, argv);
    // A result that never reached its reader (a full disk, /dev/full) is no
    // success: a script would take the missing output for the answer.
    const bool flushed = std::fflush(stdout) == 0;
    const int err = errno;
    if (!flushed || std::ferror(stdout)) {
        std::fprintf(stderr, "pkmifare232: cannot write standard output%s%s\n", flushed ? "" : ": ",
                     flushed ? "" : std::strerror(err));
        if (code == pkm::tools::kExitOk) code = pkm::tools::kExitFailure;
    }
    return code;
}
