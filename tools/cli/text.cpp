// The texts derived from the command table: usage, command help, man page.
#include <algorithm>

#include "tools/cli/command_table.h"

namespace pkm::tools::cli {

namespace {

// A left part of up to 20 characters still leaves the two blanks that two_columns wants before
// this column.
constexpr std::size_t kHelpColumn = 22;  // where option and command help starts
// Applies to the wrapped synopsis only; help and descriptions keep the line breaks they have in
// the table.
constexpr std::size_t kWidth = 79;

// Null or blank text gives no lines. Newlines at the start and newlines or blanks at the end are
// dropped, but the first line keeps its indentation. Empty lines in between stay as empty strings,
// which roff_text relies on to tell paragraphs apart.
std::vector<std::string> lines_of(const char* text) {
    std::vector<std::string> lines;
    if (!text) return lines;
    std::string t = text;
    while (!t.empty() && t.front() == '\n') t.erase(0, 1);
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    std::size_t pos = 0;
    // "a\n\nb" gives "a", "" and "b": pos goes 0, 2, 3 and then 5, past the size of 4, which ends
    // the loop. The test for empty text prevents a single empty line.
    while (pos <= t.size() && !t.empty()) {
        std::size_t end = t.find('\n', pos);
        if (end == std::string::npos) end = t.size();
        lines.push_back(t.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::string indented(const char* text, const std::string& by) {
    std::string s;
    // Empty lines get no indentation, so the output has no trailing blanks.
    for (const std::string& l : lines_of(text)) s += (l.empty() ? "" : by + l) + "\n";
    return s;
}

// "    left              help, with its further lines below the first"
std::string two_columns(const std::string& left, const char* help) {
    std::string s = left;
    const std::vector<std::string> lines = lines_of(help);
    if (lines.empty()) return s + "\n";
    // "    --port N" has 12 characters and gets 10 blanks. From 21 characters on, the help follows
    // after two blanks on the same line, while its further lines still start at the common column.
    s += s.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - s.size(), ' ') : "  ";
    for (std::size_t i = 0; i < lines.size(); ++i)
        s += (i ? std::string(kHelpColumn, ' ') : "") + lines[i] + "\n";
    return s;
}

// The result begins with its own blank, so callers append it directly to the option name. It is
// empty for a flag and never empty otherwise; roff_options depends on that when it cuts the blank
// off. A value name takes precedence over the list of choices.
std::string value_text(const Option& o) {
    if (o.value == Value::kFlag) return "";
    if (o.value_name) return std::string(" ") + o.value_name;
    if (o.value == Value::kChoice) {
        std::string s = " ";
        for (std::size_t i = 0; i < o.choices.size(); ++i) s += (i ? "|" : "") + o.choices[i];
        return s;
    }
    return " VALUE";
}

std::string option_left(const Option& o) {
    std::string s = "    ";
    if (o.short_name) s += std::string("-") + o.short_name + ", ";
    return s + "--" + o.name + value_text(o);
}

// Wraps words to kWidth, further lines indented by `hang`.
std::string wrap(const std::vector<std::string>& words, std::size_t hang) {
    std::string s, line;
    for (const std::string& w : words) {
        // The 1 is the blank before the word, so a line of exactly 79 characters is kept. Words
        // are never split; one that is too long simply runs over.
        if (!line.empty() && line.size() + 1 + w.size() > kWidth) {
            s += line + "\n";
            // The new line holds nothing but blanks, and the test of its last character below
            // keeps a further blank from being added before the first word.
            line = std::string(hang, ' ');
        } else if (!line.empty() && line.back() != ' ') {
            line += " ";
        }
        line += w;
    }
    return s + line + "\n";
}

}  // namespace

std::string fill(const std::string& text, std::size_t width) {
    std::string out, para;
    bool plain = true;
    const auto flush = [&]() {
        if (para.empty()) return;
        if (!plain) {
            out += para;
        } else {
            std::string line;
            std::size_t from = 0;
            while (from < para.size()) {
                const std::size_t end = para.find_first_of(" \n", from);
                const std::string w = para.substr(from, end == std::string::npos ? std::string::npos : end - from);
                from = end == std::string::npos ? para.size() : end + 1;
                if (w.empty()) continue;
                if (!line.empty() && line.size() + 1 + w.size() > width) {
                    out += line + "\n";
                    line.clear();
                }
                line += (line.empty() ? "" : " ") + w;
            }
            out += line + "\n";
        }
        para.clear();
        plain = true;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string l = text.substr(pos, end - pos);
        pos = end + 1;
        if (l.empty()) {
            flush();
            out += "\n";
            continue;
        }
        if (l[0] == ' ' || l.find("  ") != std::string::npos) plain = false;
        para += l + "\n";
    }
    flush();
    while (!out.empty() && out.back() == '\n' && (text.empty() || text.back() != '\n')) out.pop_back();
    return out;
}

namespace {

std::string synopsis_of(const Program& p, const Command& c) {
    std::vector<std::string> words = {"    " + std::string(p.name), c.name};
    if (c.args && *c.args) words.push_back(c.args);
    for (const OptionUse& u : c.options)
        if (const Option* o = find_option(p, u.name); o && !o->hidden)
            words.push_back("[--" + std::string(o->name) +
                            (u.value_name ? std::string(" ") + u.value_name : value_text(*o)) + "]");
    std::string s = wrap(words, 8);
    for (const std::string& l : lines_of(c.more_synopsis))
        s += "    " + std::string(p.name) + " " + l + "\n";
    return s;
}

std::string options_text(const Program& p, const std::vector<OptionUse>& uses) {
    std::string s;
    for (const OptionUse& u : uses) {
        const Option* o = find_option(p, u.name);
        if (!o || o->hidden) continue;
        std::string left = option_left(*o);
        if (u.value_name) left = left.substr(0, left.size() - value_text(*o).size()) + " " + u.value_name;
        s += two_columns(left, u.help ? u.help : o->help);
    }
    return s;
}

// The result borrows the characters of names, so the strings passed in must outlive it.
std::vector<OptionUse> uses_of(const std::vector<std::string>& names) {
    std::vector<OptionUse> uses;
    for (const std::string& n : names) uses.push_back({n.c_str()});
    return uses;
}

std::vector<OptionUse> all_uses(const Program& p) {
    std::vector<OptionUse> uses;
    for (const Option& o : p.options) uses.push_back({o.name});
    return uses;
}

}  // namespace

std::string usage_text(const Program& p) {
    std::string s = "NAME\n    " + std::string(p.name) + " - " + p.summary + "\n\nSYNOPSIS\n";
    for (const std::string& l : lines_of(p.synopsis)) s += "    " + std::string(p.name) + " " + l + "\n";
    s += "\nDESCRIPTION\n" + indented(p.description, "    ");
    if (!p.commands.empty()) {
        s += "\nCOMMANDS\n";
        // Groups appear in the order of their first command, and the commands of a group need not
        // be adjacent: commands of Card, Reader, Card give Card with two entries, then Reader with
        // one.
        std::vector<std::string> groups;
        for (const Command& c : p.commands)
            if (std::find(groups.begin(), groups.end(), c.group) == groups.end())
                groups.push_back(c.group);
        for (const std::string& g : groups) {
            s += "  " + g + "\n";
            for (const Command& c : p.commands)
                if (g == c.group) s += two_columns("    " + std::string(c.name), c.summary);
        }
        // Only the global options are listed here; what a single command takes is shown by
        // command_help.
        s += "\nGLOBAL OPTIONS\n" + options_text(p, uses_of(p.global));
    } else {
        s += "\nOPTIONS\n" + options_text(p, all_uses(p));
    }
    for (const Section& sec : p.sections) s += "\n" + std::string(sec.title) + "\n" + indented(sec.text, "    ");
    if (p.examples) s += "\nEXAMPLES\n" + indented(p.examples, "    ");
    return s;
}

std::string command_help(const Program& p, const Command& c) {
    std::string s = "NAME\n    " + std::string(p.name) + " " + c.name + " - " + c.summary + "\n";
    s += "\nSYNOPSIS\n" + synopsis_of(p, c);
    s += "\nDESCRIPTION\n" + indented(c.description, "    ");
    if (!c.options.empty()) s += "\nOPTIONS\n" + options_text(p, c.options);
    s += "\nEXAMPLES\n" + indented(c.examples, "    ");
    s += "\nSee '" + std::string(p.name) +
         " --help' for the global options, keys, environment and exit status.\n";
    return s;
}

// ---- man page ----

namespace {

// A backslash would start a roff escape, and a bare '-' may be set as a hyphen, which breaks
// options copied from the page.
std::string roff_escape(const std::string& text) {
    std::string s;
    for (char c : text) {
        if (c == '\\')
            s += "\\e";
        else if (c == '-')
            s += "\\-";
        else
            s += c;
    }
    // roff reads a line starting with a dot or a quote as a request; the zero-width \& in front
    // makes it text. Only the start of the string is checked, so text of several lines has to be
    // passed line by line.
    if (!s.empty() && (s[0] == '.' || s[0] == '\'')) s = "\\&" + s;
    return s;
}

// Paragraphs of plain lines are filled; a paragraph with indented or
// column-aligned lines (lists, tables, shell) keeps its layout.
std::string roff_text(const char* text) {
    std::string s;
    std::vector<std::string> para;
    const auto flush = [&]() {
        // Several empty lines in a row, or one after the last paragraph, must not produce an empty
        // .PP.
        if (para.empty()) return;
        // Two blanks in a row anywhere, or one at the start of a line, switch off filling for the
        // whole paragraph. l[0] is valid because empty lines never enter para.
        const bool plain = std::none_of(para.begin(), para.end(), [](const std::string& l) {
            return l[0] == ' ' || l.find("  ") != std::string::npos;
        });
        s += ".PP\n";
        if (!plain) s += ".nf\n";
        for (const std::string& l : para) s += roff_escape(l) + "\n";
        if (!plain) s += ".fi\n";
        para.clear();
    };
    for (const std::string& l : lines_of(text)) {
        if (l.empty())
            flush();
        else
            para.push_back(l);
    }
    // The last paragraph has no empty line after it, since lines_of removes those, and would be
    // lost without this call.
    flush();
    return s;
}

std::string roff_options(const Program& p, const std::vector<OptionUse>& uses) {
    std::string s;
    for (const OptionUse& u : uses) {
        const Option* o = find_option(p, u.name);
        if (!o || o->hidden) continue;
        // Builds the tag with names in bold and the value in italics; a flag "help" with the short
        // name h gives \fB\-h\fR, \fB\-\-help\fR. The line after .TP is the tag, and the help
        // lines that follow form its indented body.
        std::string left = "\\fB";
        if (o->short_name) left += "\\-" + std::string(1, o->short_name) + "\\fR, \\fB";
        left += "\\-\\-" + roff_escape(o->name) + "\\fR";
        if (o->value != Value::kFlag) left += " \\fI" + roff_escape(value_text(*o).substr(1)) + "\\fR";
        s += ".TP\n" + left + "\n";
        for (const std::string& l : lines_of(u.help ? u.help : o->help)) s += roff_escape(l) + "\n";
    }
    return s;
}

// Keeps every line break, unlike roff_text, so that shell examples stay one command a line.
std::string roff_lines(const char* text) {
    std::string s = ".PP\n.nf\n";
    for (const std::string& l : lines_of(text)) s += roff_escape(l) + "\n";
    return s + ".fi\n";
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string man_page(const Program& p, const char* date) {
    // The date goes into the header as passed; an empty string leaves that field empty.
    std::string s = ".TH " + upper(p.name) + " 1 \"" + date + "\" \"" + p.name + " " + p.version +
                    "\" \"User Commands\"\n";
    s += ".SH NAME\n" + roff_escape(p.name) + " \\- " + roff_escape(p.summary) + "\n";
    s += ".SH SYNOPSIS\n.nf\n";
    for (const std::string& l : lines_of(p.synopsis))
        s += "\\fB" + roff_escape(p.name) + "\\fR " + roff_escape(l) + "\n";
    s += ".fi\n.SH DESCRIPTION\n" + roff_text(p.description);
    if (!p.commands.empty()) {
        s += ".SH COMMANDS\n";
        for (const Command& c : p.commands) {
            s += ".SS \"" + roff_escape(c.name) + (c.args && *c.args ? " " + roff_escape(c.args) : "") +
                 "\"\n";
            // The table keeps summaries in lower case without a full stop; here they become a
            // sentence. The summary needs at least one character, because the rest is taken from
            // the second one on.
            s += roff_escape(std::string(1, static_cast<char>(std::toupper(c.summary[0]))) + (c.summary + 1)) +
                 ".\n";
            s += roff_text(c.description);
            if (!c.options.empty()) s += ".PP\nOptions:\n.RS\n" + roff_options(p, c.options) + ".RE\n";
            s += ".PP\nExamples:\n" + roff_lines(c.examples);
        }
        s += ".SH GLOBAL OPTIONS\n" + roff_options(p, uses_of(p.global));
    } else {
        s += ".SH OPTIONS\n" + roff_options(p, all_uses(p));
    }
    for (const Section& sec : p.sections) s += ".SH " + roff_escape(sec.title) + "\n" + roff_text(sec.text);
    if (p.examples) s += ".SH EXAMPLES\n" + roff_lines(p.examples);
    return s;
}

Option generate_option() {
    // The values follow the order of Option's fields: the two zeros are the range, the next zero
    // means no short name, and true hides the option from help, man page and completion. The
    // choices are the words generated_text expects.
    return {"generate", Value::kChoice, nullptr, "print the man page or a completion script (build)",
            0, 0, {"man", "bash", "zsh"}, 0, true};
}

std::string generated_text(const Program& p, const std::string& what) {
    // With no date passed, the page depends on the table alone and comes out the same on every
    // build.
    if (what == "man") return man_page(p, "");
    // Whatever is neither "man" nor "bash" gives the zsh script.
    return what == "bash" ? bash_completion(p) : zsh_completion(p);
}

}  // namespace pkm::tools::cli
