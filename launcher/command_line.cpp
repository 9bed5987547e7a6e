#include "launcher/command_line.h"

#include "platform/command_line_text.h"

#include <windows.h>

#include <cwchar>

void append_argument(wchar_t* line, const wchar_t* argument) {
    CommandLineText text = {line, child_command_line_capacity, std::wcslen(line)};
    append_quoted_argument(text, argument);
}

const wchar_t* skip_program_name(const wchar_t* command_line) {
    bool quoted = false;
    const wchar_t* unit = command_line;
    for (; *unit != L'\0'; ++unit) {
        if (*unit == L'"') {
            quoted = !quoted;
        } else if (!quoted && (*unit == L' ' || *unit == L'\t')) {
            break;
        }
    }
    return unit;
}

bool child_command_line_surely_fits(const wchar_t* launch_path) {
    const wchar_t* rest = skip_program_name(GetCommandLineW());
    return 2 * std::wcslen(launch_path) + 3 + std::wcslen(rest) <= child_command_line_capacity - 2;
}

void build_child_command_line(wchar_t* line, const wchar_t* launch_path) {
    // Splitting the line and quoting the pieces again would hand the child what one splitter
    // made of another's quoting, and the two disagree (doubled quotes, text glued to a quoted
    // name): the rest of the line goes on as it came instead.
    // A module path holds no double quote and does not end in a backslash, so its quoting as an
    // argument reads back the same under the program name's rules.
    CommandLineText text = {line, child_command_line_capacity, 0};
    line[0] = L'\0';
    append_quoted_argument(text, launch_path);
    const wchar_t* rest = skip_program_name(GetCommandLineW());
    append_command_text(text, rest, std::wcslen(rest));
}
