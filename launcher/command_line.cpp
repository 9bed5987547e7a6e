#include "launcher/command_line.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

namespace {

// The system passes on at most 32766 units of command line text (32767 with the terminator)
// and silently cuts a longer one short, so the child would see a different last argument. The
// buffer's last unit therefore stays unused.
constexpr std::size_t command_line_text_limit = child_command_line_capacity - 2;

// Writes count copies of unit at length, which then moves past them. A line over the limit is
// an oversized value: the process aborts rather than start the child with another line.
void put_units(wchar_t* line, std::size_t& length, wchar_t unit, std::size_t count = 1) {
    if (count > command_line_text_limit - length) {
        std::abort();
    }
    std::wmemset(line + length, unit, count);
    length += count;
}

// The same for count units of text.
void put_text(wchar_t* line, std::size_t& length, const wchar_t* text, std::size_t count) {
    if (count > command_line_text_limit - length) {
        std::abort();
    }
    std::wmemcpy(line + length, text, count);
    length += count;
}

} // namespace

void append_argument(wchar_t* line, const wchar_t* argument) {
    std::size_t length = std::wcslen(line);
    // An empty argument is quoted too: written as nothing, it would vanish from the child's
    // argument vector.
    if (argument[0] != L'\0' && std::wcspbrk(argument, L" \t\n\v\"") == nullptr) {
        for (const wchar_t* unit = argument; *unit != L'\0'; ++unit) {
            put_units(line, length, *unit);
        }
    } else {
        // Backslashes are literal unless a run of them reaches a double quote, the closing one
        // included: there each one is doubled, and the quote itself escaped.
        put_units(line, length, L'"');
        std::size_t backslashes = 0;
        for (const wchar_t* unit = argument;; ++unit) {
            if (*unit == L'\\') {
                ++backslashes;
                continue;
            }
            if (*unit == L'\0') {
                put_units(line, length, L'\\', 2 * backslashes);
                break;
            }
            put_units(line, length, L'\\', *unit == L'"' ? 2 * backslashes + 1 : backslashes);
            put_units(line, length, *unit);
            backslashes = 0;
        }
        put_units(line, length, L'"');
    }
    line[length] = L'\0';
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
    return 2 * std::wcslen(launch_path) + 3 + std::wcslen(rest) <= command_line_text_limit;
}

void build_child_command_line(wchar_t* line, const wchar_t* launch_path) {
    // Splitting the line and quoting the pieces again would hand the child what one splitter
    // made of another's quoting, and the two disagree (doubled quotes, text glued to a quoted
    // name): the rest of the line goes on as it came instead.
    // A module path holds no double quote and does not end in a backslash, so its quoting as an
    // argument reads back the same under the program name's rules.
    line[0] = L'\0';
    append_argument(line, launch_path);
    std::size_t length = std::wcslen(line);
    const wchar_t* rest = skip_program_name(GetCommandLineW());
    put_text(line, length, rest, std::wcslen(rest));
    line[length] = L'\0';
}
