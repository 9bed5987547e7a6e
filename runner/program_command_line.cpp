#include "runner/program_command_line.h"

#include "platform/command_line_text.h"

#include <cwchar>

namespace {

// The runner's line as the shared writer sees it; the length is handed back after each append.
void append(ProgramCommandLine& line, const wchar_t* text, bool quoted) {
    CommandLineText writer = {line.text, program_command_line_capacity, line.length};
    if (line.length > 0) {
        append_command_text(writer, L" ", 1);
    }
    if (quoted) {
        append_quoted_argument(writer, text);
    } else {
        append_command_text(writer, text, std::wcslen(text));
    }
    line.length = writer.length;
}

} // namespace

void append_quoted_argument(ProgramCommandLine& line, const wchar_t* argument) {
    append(line, argument, true);
}

void append_command_text(ProgramCommandLine& line, const wchar_t* text) {
    append(line, text, false);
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
