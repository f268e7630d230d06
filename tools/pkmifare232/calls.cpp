// The library calls, traced; what their results mean; opening and closing
// the port.
#include "PkMifare232.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "tool.h"
#include "tools/pkmifare232/port_diag_linux.h"
#include "tools/common/serial_device.h"
#include "protocol/frame.h"
#include "protocol/reader_status.h"
#include "protocol/requests.h"
#include "protocol/result.h"
#include "protocol/secrets.h"

namespace pkm::tools {

// What a result means, in words that name the cause.
std::string result_text(uint8_t r) {
    if (const char* m = protocol::result_message(r)) return m;
    const char* meaning = r != 0 ? protocol::status_message(r) : nullptr;
    char buf[160];
    if (meaning)
        std::snprintf(buf, sizeof buf, "%s (reader status 0x%02X)", meaning, r);
    else
        std::snprintf(buf, sizeof buf,
                      "the reader refused the request with status 0x%02X, a value this tool does "
                      "not know",
                      r);
    return buf;
}

namespace {
int g_port = 1;  // for the hint below
}

[[noreturn]] void fail_result(uint8_t r, const std::string& what) {
    std::string msg = what + ": " + result_text(r);
    // Silence usually means no reader, or the wrong port.
    if (r == protocol::kNoAnswer || r == protocol::kBadAnswer)
        msg += "; is the reader powered and connected? " + describe_mapping(g_port);
    throw Failure{exit_for_result(r), msg, r};
}

bool key_could_help(uint8_t r) {
    if (protocol::result_message(r) != nullptr) return false;
    return protocol::another_key_may_help(r);
}


// Shows the frame the library is about to send, rebuilt with the library's
// own request builders. Keys, and key material in trailer data, are shown as
// **, as is the checksum, which is computed over them.
namespace {

void trace_request(const Context& ctx, const char* what, const uint8_t* frame, std::size_t n) {
    if (!ctx.trace) return;
    const protocol::FrameMask secret = protocol::secret_bytes(frame);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        const bool hidden = secret.test(i) || (secret.any() && i == n - 2);
        char b[4];
        std::snprintf(b, sizeof b, "%02X", frame[i]);
        s += (i ? " " : "") + std::string(hidden ? "**" : b);
    }
    std::fprintf(stderr, "> %-60s %s\n", s.c_str(), what);
}

void trace_result(const Context& ctx, uint8_t r) {
    if (!ctx.trace) return;
    const char* name = protocol::result_name(r);
    std::fprintf(stderr, "< result %u (%s)\n", r, name ? name : result_text(r).c_str());
}

// The library calls, each traced.

uint8_t call_open(Context& ctx) {
    const uint8_t r = Pelk_232_opencom(ctx.port);
    if (ctx.trace) std::fprintf(stderr, "# open port %d: %u\n", ctx.port, r);
    return r;
}

// Traces the request `build` writes, then makes the library call.
template <typename Build, typename Call>
uint8_t traced(Context& ctx, const char* what, Build build, Call call) {
    if (ctx.trace) {
        uint8_t frame[protocol::kBufferSize];
        trace_request(ctx, what, frame, build(frame));
    }
    const uint8_t r = call();
    trace_result(ctx, r);
    return r;
}

namespace req = protocol::request;

}  // namespace

uint8_t call_reset(Context& ctx) {
    return traced(ctx, "reset", req::reset, [] { return Pelk_232_resetdv(); });
}

uint8_t call_version(Context& ctx, uint8_t* ver) {
    return traced(ctx, "version", req::version, [&] { return Pelk_232_getdvver(ver); });
}

uint8_t call_state(Context& ctx, uint8_t* state) {
    return traced(ctx, "state", req::state, [&] { return Pelk_232_getdvstate(state); });
}

uint8_t call_beep(Context& ctx, bool light, int a, int b) {
    const int flag = light ? 1 : 0;
    return traced(
        ctx, "light and beep", [&](uint8_t* f) { return req::light_beep(flag, a, b, f); },
        [&] { return Pelk_232_lightbeepdv(flag, a, b); });
}

uint8_t call_sleep(Context& ctx, bool flag) {
    const int f = flag ? 1 : 0;
    return traced(
        ctx, "sleep", [&](uint8_t* out) { return req::sleep(f, out); },
        [&] { return Pelk_232_sleepdv(f); });
}

uint8_t call_password(Context& ctx, uint8_t code, const Key& pwd) {
    if (code == protocol::kCmdLogon) {
        return traced(
            ctx, "log on", [&](uint8_t* f) { return req::logon(pwd.data(), f); },
            [&] { return Pelk_232_logondv(pwd.data()); });
    }
    return traced(
        ctx, "set password", [&](uint8_t* f) { return req::set_password(pwd.data(), f); },
        [&] { return Pelk_232_initdvpwd(pwd.data()); });
}

uint8_t call_change_password(Context& ctx, const Key& old_pwd, const Key& new_pwd) {
    return traced(
        ctx, "change password",
        [&](uint8_t* f) { return req::change_password(old_pwd.data(), new_pwd.data(), f); },
        [&] { return Pelk_232_changedvpwd(old_pwd.data(), new_pwd.data()); });
}

uint8_t call_card_type(Context& ctx, int mode, uint8_t* type, uint8_t* info) {
    // The library answers 0 for a reply of only a status byte too, and
    // writes nothing then: outputs still holding this pattern were not
    // written, and zeros would pass for a card.
    constexpr uint8_t kSentinel[9] = {0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5};
    uint8_t got_type = kSentinel[0], got_info[8];
    std::memcpy(got_info, kSentinel + 1, sizeof got_info);
    const uint8_t r = traced(
        ctx, "card type", [&](uint8_t* f) { return req::card_type(mode, f); },
        [&] { return Pelk_232_getcardtype(mode, &got_type, got_info); });
    if (r == 0 && got_type == kSentinel[0] && std::memcmp(got_info, kSentinel + 1, 8) == 0)
        throw Failure{kExitBadAnswer,
                      "card type: the reader answered with a status of 0 and no card type (a "
                      "reply of 6 bytes, not 15)",
                      protocol::kBadAnswer};
    *type = got_type;
    std::memcpy(info, got_info, sizeof got_info);
    return r;
}

uint8_t call_read(Context& ctx, int addr, int blocks, int offset, int mode, const Key& key,
                  int32_t* len, uint8_t* data) {
    const int32_t wanted = *len;
    const uint8_t r = traced(
        ctx, "read card",
        [&](uint8_t* f) {
            return req::read_card(addr, blocks, offset, mode, key.data(), wanted, f);
        },
        [&] { return Pelk_232_readcard(addr, blocks, offset, mode, key.data(), len, data); });
    // The library accepts a reply of any length and says how much came; a
    // read of this tool succeeds only with exactly the bytes it asked for.
    if (r == 0 && *len != wanted)
        throw Failure{kExitBadAnswer, "read block " + std::to_string(addr) + ": the reader sent " +
                                          std::to_string(*len) + " bytes for the " +
                                          std::to_string(wanted) + " asked for"};
    return r;
}

uint8_t call_write(Context& ctx, int addr, int blocks, int offset, int mode, const Key& key,
                   int len, const uint8_t* data) {
    return traced(
        ctx, "write card",
        [&](uint8_t* f) {
            return req::write_card(addr, blocks, offset, mode, key.data(), len, data, f);
        },
        [&] { return Pelk_232_writecard(addr, blocks, offset, mode, key.data(), len, data); });
}

uint8_t call_change_key(Context& ctx, int addr, int mode, const Key& old_key, const Key& new_key) {
    return traced(
        ctx, "change card key",
        [&](uint8_t* f) { return req::change_key(addr, mode, old_key.data(), new_key.data(), f); },
        [&] { return Pelk_232_changepwd(addr, mode, old_key.data(), new_key.data()); });
}


namespace {

// The system console is no reader's line: requests sent there would reach
// its terminal (and whoever is logged in on it). It takes the user's word,
// by an option that says so, to use it; judged by sysfs, without opening it.
void refuse_console(const Context& ctx) {
    if (ctx.args.has("allow-console")) return;
    const std::string path = port_path(ctx.port);
    struct stat st;
    std::string name;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
        !system_console(st.st_rdev, &name))
        return;
    throw Failure{kExitPort, "refusing to open port " + std::to_string(ctx.port) + ": " +
                                 describe_mapping(ctx.port) + ", which is the system console (" +
                                 name +
                                 "): the reader's requests would go to the console's terminal. "
                                 "Give the reader's port with --port or PKMIFARE232_PORT_DIR; "
                                 "if the reader really is on that line, --allow-console uses it"};
}

}  // namespace

void open_port(Context& ctx) {
    g_port = ctx.port;
    refuse_console(ctx);
    // A signal that ends the tool frees the port with the process: the
    // library holds it by a lock the system drops, and marks nothing.
    if (call_open(ctx) == 0) {
        ctx.open = true;
        return;
    }
    throw Failure{kExitPort, "cannot open port " + std::to_string(ctx.port) + ": " +
                                 diagnose_open_failure(ctx.port)};
}

void close_port(Context& ctx) {
    if (!ctx.open) return;
    Pelk_232_closecom();
    ctx.open = false;
}

}  // namespace pkm::tools
