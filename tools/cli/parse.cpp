// Option parsing: the table becomes a CLI11 application, every option on the
// top level (so that it may stand before or after the command) and each
// command a subcommand that passes options up to it. What the table says
// beyond CLI11's structure (which command takes which option, ranges,
// choices) is checked here, with messages that name the option.
#include <CLI/CLI.hpp>

#include <algorithm>

#include "tools/cli/command_table.h"
#include "card/model/hex.h"

namespace pkm::tools::cli {

using card::parse_int;

const Option* find_option(const Program& p, const std::string& name) {
    for (const Option& o : p.options)
        if (name == o.name) return &o;
    return nullptr;
}

const Command* find_command(const Program& p, const std::string& name) {
    for (const Command& c : p.commands)
        if (name == c.name) return &c;
    return nullptr;
}

bool takes_option(const Program& p, const Command* command, const std::string& name) {
    if (std::find(p.global.begin(), p.global.end(), name) != p.global.end()) return true;
    if (!command) return p.commands.empty() && find_option(p, name);
    return std::any_of(command->options.begin(), command->options.end(),
                       [&](const OptionUse& u) { return name == u.name; });
}

std::optional<std::string> Parsed::last(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

const std::vector<std::string>& Parsed::all(const std::string& name) const {
    static const std::vector<std::string> none;
    const auto it = values.find(name);
    return it == values.end() ? none : it->second;
}

namespace {

std::string choice_list(const std::vector<std::string>& choices) {
    std::string s;
    for (std::size_t i = 0; i < choices.size(); ++i)
        s += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void check_value(const Option& o, const std::string& v) {
    const std::string name = std::string("--") + o.name;
    long n;
    switch (o.value) {
        case Value::kNumber:
            if (!parse_int(v, o.lo, o.hi, &n))
                throw UsageError{name + " wants a number from " + std::to_string(o.lo) + " to " +
                                 std::to_string(o.hi)};
            return;
        case Value::kChoice:
            for (const std::string& c : o.choices)
                if (upper(v) == upper(c)) return;
            throw UsageError{name + " wants " + choice_list(o.choices) + ", not '" + v + "'"};
        default:
            return;
    }
}

// The first table option a token names ("--key", "--key=..", "-h"), or
// nullptr; *value_given when it carries "=value".
const Option* option_of(const Program& p, const std::string& token, std::string* name,
                        bool* value_given) {
    *value_given = false;
    if (token.size() == 2 && token[0] == '-' && token[1] != '-') {
        for (const Option& o : p.options)
            if (o.short_name == token[1]) {
                *name = o.name;
                return &o;
            }
        *name = token.substr(1);
        return nullptr;
    }
    std::string n = token.substr(2);
    if (const std::size_t eq = n.find('='); eq != std::string::npos) {
        n.resize(eq);
        *value_given = true;
    }
    *name = n;
    return find_option(p, n);
}

bool is_option_token(const std::string& t) {
    return t.size() >= 2 && t[0] == '-' && t != "--" && (t[1] == '-' || std::isalpha(static_cast<unsigned char>(t[1])));
}

}  // namespace

Parsed parse(const Program& p, int argc, const char* const* argv) {
    Parsed out;
    // One pass with the table: catch unknown options and missing values in
    // the words users know, join "--name value" into "--name=value", and
    // name the command. CLI11 then gets the options, the command, "--" and
    // the arguments, so that it never takes a value for an argument, or an
    // argument such as "-1" or "-" for an option.
    std::vector<std::string> option_words, positional;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string t = argv[i];
        if (options_done || !is_option_token(t)) {
            if (t == "--" && !options_done)
                options_done = true;
            else
                positional.push_back(t);
            continue;
        }
        std::string name;
        bool value_given;
        const Option* o = option_of(p, t, &name, &value_given);
        if (!o) throw UsageError{"unknown option --" + name};
        const std::string canonical = std::string("--") + o->name;
        if (o->value == Value::kFlag) {
            if (value_given) throw UsageError{"option --" + name + " takes no value"};
            option_words.push_back(canonical);
        } else if (value_given) {
            option_words.push_back(canonical + t.substr(t.find('=')));
        } else {
            if (i + 1 >= argc) throw UsageError{"option --" + name + " needs a value"};
            option_words.push_back(canonical + "=" + argv[++i]);
        }
    }
    std::vector<std::string> words = option_words;
    if (!p.commands.empty() && !positional.empty()) {
        out.command_name = positional.front();
        if (!find_command(p, out.command_name))
            throw UsageError{"unknown command '" + out.command_name + "'"};
        words.push_back(out.command_name);
        positional.erase(positional.begin());
    }
    words.push_back("--");
    words.insert(words.end(), positional.begin(), positional.end());

    CLI::App app{p.summary, p.name};
    app.set_help_flag();
    app.allow_windows_style_options(false);
    app.positionals_at_end(false);
    std::map<std::string, CLI::Option*> options;
    for (const Option& o : p.options) {
        const std::string flag = std::string("--") + o.name;
        CLI::Option* opt = o.value == Value::kFlag
                               ? app.add_flag(flag)
                               : app.add_option(flag)->expected(1)->allow_extra_args(false);
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        options[o.name] = opt;
    }
    std::vector<std::string> top_args;
    if (p.commands.empty()) {
        app.add_option("args", top_args);
    } else {
        app.require_subcommand(0, 1);
    }
    std::map<std::string, std::vector<std::string>> args;
    for (const Command& c : p.commands) {
        CLI::App* sub = app.add_subcommand(c.name, c.summary);
        sub->fallthrough();
        sub->set_help_flag();
        sub->add_option("args", args[c.name]);
    }
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        throw UsageError{e.what()};
    }
    for (const Command& c : p.commands)
        if (app.got_subcommand(c.name)) out.command = &c;
    if (out.command) out.command_name = out.command->name;
    out.positional = out.command ? args[out.command->name] : top_args;

    for (const Option& o : p.options) {
        const CLI::Option* opt = options[o.name];
        if (opt->count() == 0) continue;
        // Without a command the caller reports that first.
        if (!takes_option(p, out.command, o.name) && (out.command || p.commands.empty())) {
            if (!out.command) throw UsageError{"unknown option --" + std::string(o.name)};
            throw UsageError{"option --" + std::string(o.name) + " does not apply to '" +
                             out.command_name + "'"};
        }
        std::vector<std::string>& v = out.values[o.name];
        if (o.value == Value::kFlag) {
            v.assign(opt->count(), "");
        } else {
            v = opt->results();
            for (const std::string& s : v) check_value(o, s);
        }
    }
    if (const Command* c = out.command) {
        if (out.positional.size() > c->max_args)
            throw UsageError{"too many arguments for '" + out.command_name + "'"};
        // Asking for a command's help needs none of its arguments.
        if (out.positional.size() < c->min_args && !out.has("help"))
            throw UsageError{"'" + out.command_name + "' wants " + c->args};
    }
    return out;
}

}  // namespace pkm::tools::cli
