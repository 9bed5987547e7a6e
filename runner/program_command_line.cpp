#include "runner/program_command_line.h"

#include <cstdlib>
#include <cwchar>

namespace {

// The system cuts a longer line short, and the program would see another last argument.
constexpr std::size_t command_line_text_limit = program_command_line_capacity - 2;

void put_units(ProgramCommandLine& line, wchar_t unit, std::size_t count = 1) {
    if (count > command_line_text_limit - line.length) {
        std::abort();
    }
    std::wmemset(line.text + line.length, unit, count);
    line.length += count;
    line.text[line.length] = L'\0';
}

void put_separator(ProgramCommandLine& line) {
    if (line.length > 0) {
        put_units(line, L' ');
    }
}

} // namespace

void append_quoted_argument(ProgramCommandLine& line, const wchar_t* argument) {
    put_separator(line);
    // Written as nothing, an empty argument would vanish from the program's argument vector.
    if (argument[0] != L'\0' && std::wcspbrk(argument, L" \t\n\v\"") == nullptr) {
        for (const wchar_t* unit = argument; *unit != L'\0'; ++unit) {
            put_units(line, *unit);
        }
        return;
    }
    // Backslashes are literal unless a run of them reaches a double quote, the closing one
    // included: there each is doubled, and the quote itself escaped.
    put_units(line, L'"');
    std::size_t backslashes = 0;
    for (const wchar_t* unit = argument; *unit != L'\0'; ++unit) {
        if (*unit == L'\\') {
            ++backslashes;
            continue;
        }
        put_units(line, L'\\', *unit == L'"' ? 2 * backslashes + 1 : backslashes);
        put_units(line, *unit);
        backslashes = 0;
    }
    put_units(line, L'\\', 2 * backslashes);
    put_units(line, L'"');
}

void append_command_text(ProgramCommandLine& line, const wchar_t* text) {
    put_separator(line);
    for (const wchar_t* unit = text; *unit != L'\0'; ++unit) {
        put_units(line, *unit);
    }
}

void build_program_command_line(ProgramCommandLine& line, const wchar_t* program_path,
                                const wchar_t* run_arguments, int count,
                                const wchar_t* const* arguments) {
    line.length = 0;
    line.text[0] = L'\0';
    append_quoted_argument(line, program_path);
    if (run_arguments[0] != L'\0') {
        append_command_text(line, run_arguments);
    }
    for (int i = 0; i < count; ++i) {
        append_quoted_argument(line, arguments[i]);
    }
}
