// Numbers from options and arguments, and the run's text output.
#include <cstdarg>
#include <cstdio>

#include "tool.h"

namespace pkm::tools {

const char* const kProgram = "pkmifare232";

void Context::say(const char* fmt, ...) {
    // In JSON mode this text is dropped altogether, while warn() still prints.
    if (json) return;
    va_list ap;
    va_start(ap, fmt);
    // When stdout carries the command's data, messages move to stderr so that they don't mix with
    // it.
    std::vfprintf(stdout_is_data ? stderr : stdout, fmt, ap);
    va_end(ap);
}

void Context::warn(const std::string& s) const {
    std::fprintf(stderr, "%s: warning: %s\n", kProgram, s.c_str());
}

long int_option(const cli::Parsed& args, const std::string& name, long lo, long hi, long fallback) {
    const auto v = args.last(name);
    // The fallback skips the range check, so a caller may pass a value outside lo..hi to recognise
    // an absent option.
    if (!v) return fallback;
    long out;
    if (!parse_int(*v, lo, hi, &out))
        throw Usage{"--" + name + " wants a number from " + std::to_string(lo) + " to " +
                    std::to_string(hi)};
    return out;
}

long int_arg(const std::string& text, const char* what, long lo, long hi) {
    // Left unset until parse_int succeeds; the throw keeps a failed parse from reaching the
    // return.
    long out;
    if (!parse_int(text, lo, hi, &out))
        throw Usage{std::string(what) + " must be a number from " + std::to_string(lo) + " to " +
                    std::to_string(hi) + ", not '" + text + "'"};
    return out;
}

int block_arg(const Context& ctx, std::size_t i) {
    // Up to the last block of a 4K card; the card refuses a block it lacks.
    if (ctx.args.positional.size() <= i)
        throw Usage{ctx.command + " wants a block number (0..63 on a 1K card, 0..255 on a 4K)"};
    return static_cast<int>(
        int_arg(ctx.args.positional[i], "the block number", 0, card::kMaxBlocks - 1));
}

}  // namespace pkm::tools
