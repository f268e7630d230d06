// The reader's own commands: reset, version, state, light and beep, sleep,
// and its password.
#include "keys.h"
#include "tool.h"
#include "protocol/frame.h"

namespace pkm::tools {

void cmd_reset(Context& ctx) {
    open_port(ctx);
    if (uint8_t r = call_reset(ctx)) fail_result(r, "reset");
    ctx.say("reader reset\n");
}

void cmd_version(Context& ctx) {
    open_port(ctx);
    uint8_t v[3] = {};
    if (uint8_t r = call_version(ctx, v)) fail_result(r, "version");
    ctx.say("reader version %s\n", hex(v, 3).c_str());
    ctx.out.str("version", hex(v, 3, ""));
}

void cmd_state(Context& ctx) {
    open_port(ctx);
    uint8_t s = 0;
    if (uint8_t r = call_state(ctx, &s)) fail_result(r, "state");
    ctx.say("reader state 0x%02X\n", s);
    ctx.out.num("state", s);
}

void cmd_beep(Context& ctx) {
    const int a = static_cast<int>(int_option(ctx.args, "short", 0, 255, 1));
    const int b = static_cast<int>(int_option(ctx.args, "long", 0, 255, 0));
    const bool light = !ctx.args.has("no-light");
    open_port(ctx);
    if (uint8_t r = call_beep(ctx, light, a, b)) fail_result(r, "beep");
    // In the words of its options: --short sets the reader's count a,
    // --long its count b.
    ctx.say("beeped (--short %d, --long %d, light %s)\n", a, b, light ? "on" : "off");
    ctx.out.num("a", a).num("b", b).boolean("light", light);
}

void cmd_sleep(Context& ctx) {
    bool on = true;
    if (!ctx.args.positional.empty()) {
        const std::string& v = ctx.args.positional[0];
        if (v == "on")
            on = true;
        else if (v == "off")
            on = false;
        else
            throw Usage{"sleep wants 'on' or 'off', not '" + v + "'"};
    }
    open_port(ctx);
    if (uint8_t r = call_sleep(ctx, on)) fail_result(r, "sleep");
    ctx.say("sleep command sent (%s)\n", on ? "on" : "off");
    ctx.out.boolean("on", on);
}

namespace {

constexpr const char* kDefaultPassword = "000000000000";  // the reader's factory password

Key reader_password(const Context& ctx) {
    return single_secret(ctx.args, "password", "reader password", "PKMIFARE232_PASSWORD",
                         kDefaultPassword);
}

// The current password and the one to set, both read before the port opens.
struct PasswordChange {
    Key current, next;
};

PasswordChange password_change(const Context& ctx) {
    const Key current = reader_password(ctx);
    return {current, single_secret(ctx.args, "new-password", "new reader password", nullptr, nullptr)};
}

}  // namespace

void cmd_logon(Context& ctx) {
    const Key pwd = reader_password(ctx);
    open_port(ctx);
    if (uint8_t r = call_password(ctx, protocol::kCmdLogon, pwd))
        fail_result(r, "log on (wrong password?)");
    ctx.say("logged on to the reader\n");
}

void cmd_set_password(Context& ctx) {
    const PasswordChange pwd = password_change(ctx);
    open_port(ctx);
    if (uint8_t r = call_password(ctx, protocol::kCmdLogon, pwd.current))
        fail_result(r, "log on with the current password (wrong password?)");
    if (uint8_t r = call_password(ctx, protocol::kCmdSetPassword, pwd.next))
        fail_result(r, "set password");
    ctx.say("reader password set\n");
}

void cmd_change_password(Context& ctx) {
    const PasswordChange pwd = password_change(ctx);
    open_port(ctx);
    if (uint8_t r = call_change_password(ctx, pwd.current, pwd.next))
        fail_result(r, "change password");
    ctx.say("reader password changed\n");
}

}  // namespace pkm::tools
