#include "platform/command_line_text.h"

#include <cstdlib>
#include <cwchar>

namespace {

void put_units(CommandLineText& line, wchar_t unit, std::size_t count = 1) {
    if (count > line.capacity - 2 - line.length) {
        std::abort();
    }
    std::wmemset(line.text + line.length, unit, count);
    line.length += count;
    line.text[line.length] = L'\0';
}

} // namespace

void append_quoted_argument(CommandLineText& line, const wchar_t* argument) {
    // Written as nothing, an empty argument would vanish from the argument vector.
    if (argument[0] != L'\0' && std::wcspbrk(argument, L" \t\n\v\"") == nullptr) {
        append_command_text(line, argument, std::wcslen(argument));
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

void append_command_text(CommandLineText& line, const wchar_t* text, std::size_t count) {
    if (count > line.capacity - 2 - line.length) {
        std::abort();
    }
    std::wmemcpy(line.text + line.length, text, count);
    line.length += count;
    line.text[line.length] = L'\0';
}
