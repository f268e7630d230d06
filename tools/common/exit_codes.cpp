/*
 * Expands the exit code table into rows that serve both the lookup from a library result and the
 * help text, which is built on first use and then kept.
 */
#include "tools/common/exit_codes.h"

namespace pkm::tools {

namespace {

struct ExitRow {
    int code;
    int result;
    const char* meaning;
};

constexpr ExitRow kRows[] = {
#define PKM_TOOL_EXIT_ROW(name, code, result, meaning) {code, result, meaning},
    PKM_TOOL_EXIT_CODES(PKM_TOOL_EXIT_ROW)
#undef PKM_TOOL_EXIT_ROW
};

std::string make_exit_status_text() {
    std::string text;
    for (const ExitRow& row : kRows) {
        if (!text.empty()) text += '\n';
        std::string code = std::to_string(row.code);
        // Four columns, matching the indent of continuation lines: "10" becomes "10" and two
        // spaces.
        code.resize(4, ' ');
        text += code;
        if (row.result > 0) text += "library result " + std::to_string(row.result) + ": ";
        for (const char* c = row.meaning; *c != '\0'; ++c) {
            text += *c;
            if (*c == '\n') text += "    ";
        }
    }
    return text;
}

}  // namespace

int exit_for_result(uint8_t result) {
    int other = kExitFailure;
    for (const ExitRow& row : kRows) {
        if (row.result == result) return row.code;
        // Remembered, not returned, so an exact match in a later row still wins.
        if (row.result == kAnyOtherResult) other = row.code;
    }
    return other;
}

const std::string& exit_status_text() {
    static const std::string text = make_exit_status_text();
    return text;
}

}  // namespace pkm::tools
