// Shell completion scripts derived from the command table.
#include "tools/cli/command_table.h"

namespace pkm::tools::cli {

namespace {

// Turns the program name into a name fit for a shell function: "a-b" becomes "_a_b". Both scripts
// define the function under this name and refer to it again at their end, so the two places have
// to agree.
std::string function_name(const Program& p) {
    std::string s = "_";
    for (const char* c = p.name; *c; ++c) s += (*c == '-') ? '_' : *c;
    return s;
}

// The pointers lead into p.options, so p must outlive the result. A null c stands for the program
// itself: with commands in the table that leaves the global options, without them every option
// that is not hidden.
std::vector<const Option*> visible(const Program& p, const Command* c) {
    std::vector<const Option*> out;
    for (const Option& o : p.options)
        if (!o.hidden && takes_option(p, c, o.name)) out.push_back(&o);
    return out;
}

std::string long_names(const std::vector<const Option*>& options) {
    std::string s;
    for (const Option* o : options) s += (s.empty() ? "--" : " --") + std::string(o->name);
    return s;
}

// Help text made safe inside a single-quoted zsh _arguments item.
std::string zsh_text(const char* text) {
    std::string s;
    // Only the first line of a help text is used, since an item has room for one line.
    for (const char* c = text; *c && *c != '\n'; ++c) {
        // A quote can't be escaped inside single quotes, so the string is closed, a quoted quote
        // added and the string opened again: it's becomes it'\''s. Brackets, colons and
        // backslashes separate the parts of an item and get a backslash instead.
        if (*c == '\'')
            s += "'\\''";
        else if (*c == '[' || *c == ']' || *c == ':' || *c == '\\')
            s += std::string("\\") + *c;
        else
            s += *c;
    }
    return s;
}

// A flag becomes '--name[help]'; an option with a value adds a message and an action, as in
// '--mode[help]:mode:(a b)' for the choices a and b. A null help falls back to the option's own
// text.
std::string zsh_option(const Option& o, const char* help) {
    std::string s = "'--" + std::string(o.name) + "[" + zsh_text(help ? help : o.help) + "]";
    switch (o.value) {
        case Value::kFlag:
            break;
        case Value::kFile:
            s += ":" + zsh_text(o.value_name ? o.value_name : "file") + ":_files";
            break;
        case Value::kChoice: {
            s += ":" + zsh_text(o.name) + ":(";
            for (std::size_t i = 0; i < o.choices.size(); ++i) s += (i ? " " : "") + o.choices[i];
            s += ")";
            break;
        }
        // The action is a single space: zsh shows the message and offers no matches.
        default:
            s += ":" + zsh_text(o.value_name ? o.value_name : "value") + ": ";
    }
    return s + "'";
}

}  // namespace

std::string bash_completion(const Program& p) {
    const std::string fn = function_name(p);
    // Both lists are patterns for a shell case, such as --in|--out. A file option stands in both
    // of them.
    std::string valued, files, s;
    for (const Option& o : p.options) {
        if (o.value == Value::kFlag) continue;
        valued += (valued.empty() ? "--" : "|--") + std::string(o.name);
        if (o.value == Value::kFile) files += (files.empty() ? "--" : "|--") + std::string(o.name);
    }
    s += "# bash completion for " + std::string(p.name) + "; generated from its command table\n";
    s += fn + "() {\n";
    s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
    s += "    local cmd='' i\n";
    s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "        case ${COMP_WORDS[i]} in\n";
    // Steps over the value as well, so that in "--port 3 read" the 3 is not taken for the command.
    // This arm must precede -*, which would match first, and is left out when empty because a case
    // arm needs a pattern.
    if (!valued.empty()) s += "            " + valued + ") ((i++)) ;;\n";
    s += "            -*) ;;\n";
    s += "            *) cmd=${COMP_WORDS[i]}; break ;;\n";
    s += "        esac\n";
    s += "    done\n";
    s += "    case $prev in\n";
    if (!files.empty())
        s += "        " + files + ") compopt -o filenames; COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    for (const Option& o : p.options) {
        if (o.value != Value::kChoice) continue;
        std::string words;
        for (const std::string& c : o.choices) words += (words.empty() ? "" : " ") + c;
        s += "        --" + std::string(o.name) + ") COMPREPLY=($(compgen -W '" + words +
             "' -- \"$cur\")); return ;;\n";
    }
    // Comes last because the first matching arm wins: file and choice options have been dealt with
    // above, and the remaining ones return without suggestions.
    if (!valued.empty()) s += "        " + valued + ") return ;;\n";
    s += "    esac\n";
    std::string commands;
    for (const Command& c : p.commands) commands += (commands.empty() ? "" : " ") + std::string(c.name);
    s += "    local opts='' files=0\n";
    s += "    case $cmd in\n";
    s += "        '') opts='" + long_names(visible(p, nullptr)) + "' ;;\n";
    // Each command sets its own options, global ones included, and says whether its arguments are
    // file names. files stays 0 when no arm matches.
    for (const Command& c : p.commands)
        s += "        " + std::string(c.name) + ") opts='" + long_names(visible(p, &c)) +
             "'; files=" + (c.file_args ? "1" : "0") + " ;;\n";
    s += "    esac\n";
    s += "    if [[ $cur == -* ]]; then\n";
    s += "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n";
    if (!commands.empty()) {
        // The command itself, and the one 'help' is asked about.
        s += "    elif [[ -z $cmd || $cmd == help ]]; then\n";
        s += "        COMPREPLY=($(compgen -W '" + commands + "' -- \"$cur\"))\n";
    }
    s += "    elif ((files)); then\n";
    s += "        compopt -o filenames\n";
    s += "        COMPREPLY=($(compgen -f -- \"$cur\"))\n";
    s += "    fi\n";
    s += "}\n";
    s += "complete -F " + fn + " " + p.name + "\n";
    return s;
}

std::string zsh_completion(const Program& p) {
    const std::string fn = function_name(p);
    std::string s = "#compdef " + std::string(p.name) + "\n";
    s += "# zsh completion for " + std::string(p.name) + "; generated from its command table\n\n";
    s += fn + "() {\n";
    s += "    local -a global\n    global=(\n";
    for (const Option* o : visible(p, nullptr)) s += "        " + zsh_option(*o, nullptr) + "\n";
    s += "    )\n";
    // Without commands the global array already holds every visible option, so one _arguments call
    // is the whole body.
    if (p.commands.empty()) {
        s += "    _arguments -s $global\n}\n\n" + fn + " \"$@\"\n";
        return s;
    }
    s += "    local -a commands\n    commands=(\n";
    for (const Command& c : p.commands)
        s += "        '" + std::string(c.name) + ":" + zsh_text(c.summary) + "'\n";
    s += "    )\n";
    // _arguments -C changes curcontext, and the -> actions set state and line; the local copies
    // keep that out of the user's shell.
    s += "    local curcontext=$curcontext state line\n";
    // The double colon in '*::argument' cuts words down to the remaining arguments, which is why
    // $words[1] below is the command name.
    s += "    _arguments -C $global '1:command:->command' '*::argument:->argument'\n";
    s += "    case $state in\n";
    s += "        command) _describe -t commands command commands ;;\n";
    s += "        argument)\n";
    s += "            case $words[1] in\n";
    for (const Command& c : p.commands) {
        s += "                " + std::string(c.name) + ") _arguments $global";
        // Goes through the command's own list rather than visible(), because only OptionUse
        // carries the help text specific to this command. Names missing from the table and hidden
        // options are skipped.
        for (const OptionUse& u : c.options)
            if (const Option* o = find_option(p, u.name); o && !o->hidden)
                s += " " + zsh_option(*o, u.help);
        // The argument of help is a command name, so it gets the list of commands instead of the
        // general argument item.
        if (std::string(c.name) == "help") {
            std::string names;
            for (const Command& other : p.commands)
                names += (names.empty() ? "" : " ") + std::string(other.name);
            s += " '1:command:(" + names + ")'";
        } else if (c.max_args > 0) {
            s += c.file_args ? " '*:file:_files'" : " '*:argument: '";
        }
        s += " ;;\n";
    }
    s += "            esac ;;\n";
    s += "    esac\n";
    s += "}\n\n" + fn + " \"$@\"\n";
    return s;
}

}  // namespace pkm::tools::cli
