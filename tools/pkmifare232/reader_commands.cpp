// The reader's own commands: reset, version, state, light and beep, sleep,
// and its password.
#include "key_search.h"
#include "tool.h"
#include "protocol/frame.h"

namespace pkm::tools {

static void cmd_reset(Context& ctx) {
    open_port(ctx);
    if (uint8_t r = call_reset(ctx)) fail_result(r, "reset");
    ctx.say("reader reset\n");
}

static void cmd_version(Context& ctx) {
    open_port(ctx);
    uint8_t v[3] = {};
    if (uint8_t r = call_version(ctx, v)) fail_result(r, "version");
    ctx.say("reader version %s\n", hex(v, 3).c_str());
    ctx.out.str("version", hex(v, 3, ""));
}

static void cmd_state(Context& ctx) {
    open_port(ctx);
    uint8_t s = 0;
    if (uint8_t r = call_state(ctx, &s)) fail_result(r, "state");
    ctx.say("reader state 0x%02X\n", s);
    ctx.out.num("state", s);
}

static void cmd_beep(Context& ctx) {
    const int a = static_cast<int>(int_option(ctx.args, "short", 0, 255, 1));
    const int b = static_cast<int>(int_option(ctx.args, "long", 0, 255, 0));
    const bool light = !ctx.args.has("no-light");
    open_port(ctx);
    if (uint8_t r = call_beep(ctx, light, a, b)) fail_result(r, "beep");
    // In the words of its options: --short sets the reader's count a,
    // --long its count b.
    ctx.say("beeped (--short %d, --long %d, light %s)\n", a, b, light ? "on" : "off");
    ctx.out.num("short", a).num("long", b).boolean("light", light);
}

static void cmd_sleep(Context& ctx) {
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

static void cmd_logon(Context& ctx) {
    const Key pwd = reader_password(ctx);
    open_port(ctx);
    if (uint8_t r = call_password(ctx, protocol::kCmdLogon, pwd))
        fail_result(r, "log on (wrong password?)");
    ctx.say("logged on to the reader\n");
}

static void cmd_set_password(Context& ctx) {
    const PasswordChange pwd = password_change(ctx);
    open_port(ctx);
    if (uint8_t r = call_password(ctx, protocol::kCmdLogon, pwd.current))
        fail_result(r, "log on with the current password (wrong password?)");
    if (uint8_t r = call_password(ctx, protocol::kCmdSetPassword, pwd.next))
        fail_result(r, "set password");
    ctx.say("reader password set\n");
}

static void cmd_change_password(Context& ctx) {
    const PasswordChange pwd = password_change(ctx);
    open_port(ctx);
    if (uint8_t r = call_change_password(ctx, pwd.current, pwd.next))
        fail_result(r, "change password");
    ctx.say("reader password changed\n");
}

// The reader commands' rows of the command table.
std::vector<cli::Command> reader_command_rows() {
    return {
        {"reset", "Reader", "", "reset the reader",
         "Resets the reader. The reader only acknowledges the command.", "pkmifare232 reset", {}, 0,
         0, false, cmd_reset},
        {"version", "Reader", "", "show the reader's version bytes",
         "Shows the reader's three version bytes.",
         "pkmifare232 version\n"
         "pkmifare232 --json version        # {\"ok\":true,\"command\":\"version\",\"version\":\"010203\"}",
         {}, 0, 0, false, cmd_version},
        {"state", "Reader", "", "show the reader's state byte", "Shows the reader's state byte.",
         "pkmifare232 state", {}, 0, 0, false, cmd_state},
        {"beep", "Reader", "", "light and beep",
         R"(Lights the reader's lamp and beeps. The reader takes two counts, a and
b (0..255): --short sets a (default 1), --long sets b (default 0). The
command returns after 50 + 230*a + 600*b ms, when the reader is done.)",
         "pkmifare232 beep\npkmifare232 beep --short 2 --long 1      # takes about 1.1 s",
         {{"short"}, {"long"}, {"no-light"}}, 0, 0, false, cmd_beep},
        {"sleep", "Reader", "[on|off]", "send the sleep command",
         "Sends the sleep command with its flag on (default) or off.",
         "pkmifare232 sleep\npkmifare232 sleep off", {}, 0, 1, false, cmd_sleep},
        {"logon", "Reader", "", "log on with the reader's password",
         R"(Logs on to the reader with its password (default $PKMIFARE232_PASSWORD,
else 00 00 00 00 00 00). Exit 16 when the reader refuses it.)",
         "pkmifare232 logon\npkmifare232 logon --password-file - < reader-password.txt",
         {{"password"}, {"password-file"}}, 0, 0, false, cmd_logon},
        {"set-password", "Reader", "", "log on, then set a new reader password",
         R"(Logs on with the current password (--password, as for logon), then sets
the reader's password to the new one (--new-password or
--new-password-file, required).)",
         "pkmifare232 set-password --new-password-file new.txt\n"
         "printf '000000000000\\n112233445566\\n' |\n"
         "    pkmifare232 set-password --password-file - --new-password-file -",
         {{"new-password"}, {"new-password-file"}, {"password"}, {"password-file"}}, 0, 0, false,
         cmd_set_password},
        {"change-password", "Reader", "", "change the reader password from the old to a new one",
         R"(Changes the reader's password from the current one (--password, as for
logon) to the new one (--new-password or --new-password-file, required)
in one command. The reader's status is reported (exit 20 when it
refuses, for example for a wrong old password).)",
         "pkmifare232 change-password --password 000000000000 --new-password-file new.txt",
         {{"new-password"}, {"new-password-file"}, {"password"}, {"password-file"}}, 0, 0, false,
         cmd_change_password},
    };
}

}  // namespace pkm::tools
