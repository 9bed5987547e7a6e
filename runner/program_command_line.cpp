/*
 * Builds one command line in a fixed buffer, with a blank between its parts. Each append wraps the
 * line in a temporary writer, lets the shared writer functions add the text and copies the new
 * length back. The whole build empties the line, then adds the quoted program path, the run
 * arguments with their references filled in and the quoted launcher arguments, so the order of
 * calls is the order of the text.
 */
#include "runner/program_command_line.h"

#include "platform/command_line_text.h"

#include <cwchar>

namespace {

// The runner's line as the shared writer sees it.
CommandLineText writer_of(ProgramCommandLine& line) {
    return {line.text, program_command_line_capacity, line.length};
}

void append_separator(CommandLineText& writer) {
    if (writer.length > 0) {
        append_command_text(writer, L" ", 1);
    }
}

// The --run-args text with each reference to the run directory written as the directory. A
// Windows name holds no double quote, so the directory stays one argument inside the quotes
// that the user put around the reference.
void append_run_arguments(CommandLineText& writer, const wchar_t* text,
                          const wchar_t* run_directory, std::size_t run_directory_units) {
    // The reference has one-byte characters, so sizeof counts its units with the terminator, which
    // is copied too because wcsstr needs it.
    wchar_t reference[sizeof run_directory_reference];
    for (std::size_t i = 0; i < sizeof run_directory_reference; ++i) {
        reference[i] = static_cast<wchar_t>(run_directory_reference[i]);
    }
    const std::size_t reference_units = sizeof run_directory_reference - 1;
    for (;;) {
        const wchar_t* found = std::wcsstr(text, reference);
        if (found == nullptr) {
            append_command_text(writer, text, std::wcslen(text));
            return;
        }
        append_command_text(writer, text, static_cast<std::size_t>(found - text));
        append_command_text(writer, run_directory, run_directory_units);
        // The search goes on behind the reference, so the directory just written is not itself
        // searched for references.
        text = found + reference_units;
    }
}

} // namespace

void append_quoted_argument(ProgramCommandLine& line, const wchar_t* argument) {
    CommandLineText writer = writer_of(line);
    append_separator(writer);
    append_quoted_argument(writer, argument);
    // The writer counts in its own length; without this the next append would overwrite the
    // argument.
    line.length = writer.length;
}

void append_command_text(ProgramCommandLine& line, const wchar_t* text) {
    CommandLineText writer = writer_of(line);
    append_separator(writer);
    append_command_text(writer, text, std::wcslen(text));
    line.length = writer.length;
}

void build_program_command_line(ProgramCommandLine& line, const wchar_t* program_path,
                                const wchar_t* run_arguments, const wchar_t* run_directory,
                                std::size_t run_directory_units, int count,
                                const wchar_t* const* arguments) {
    line.length = 0;
    line.text[0] = L'\0';
    append_quoted_argument(line, program_path);
    if (run_arguments[0] != L'\0') {
        CommandLineText writer = writer_of(line);
        append_separator(writer);
        append_run_arguments(writer, run_arguments, run_directory, run_directory_units);
        line.length = writer.length;
    }
    for (int i = 0; i < count; ++i) {
        append_quoted_argument(line, arguments[i]);
    }
}
