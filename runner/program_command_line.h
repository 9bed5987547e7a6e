#pragma once
// The command line that the runner starts the program with: the program's path, the --run-args
// text with its run-directory references filled in, then the launcher's arguments, each quoted
// so that the program's C runtime splits it back into the same argument.

#include "common/run_program_records.h"

#include <cstddef>

struct ProgramCommandLine {
    wchar_t text[program_command_line_capacity];
    std::size_t length; // units of text before the terminator
};

// Appends a blank unless the line is empty, then argument: as it is when it is not empty and
// holds no blank, tab, line feed, vertical tab or double quote, else in double quotes with its
// quotes and the backslashes before them escaped. Aborts when the line would grow beyond the
// 32766 units that CreateProcessW accepts.
void append_quoted_argument(ProgramCommandLine& line, const wchar_t* argument);

// The same for text that already is command line: appended as it is.
void append_command_text(ProgramCommandLine& line, const wchar_t* text);

// The whole line: program_path, then run_arguments unless they are empty, with every
// run_directory_reference in them replaced by run_directory (run_directory_units of it), then
// arguments[0] to arguments[count - 1].
void build_program_command_line(ProgramCommandLine& line, const wchar_t* program_path,
                                const wchar_t* run_arguments, const wchar_t* run_directory,
                                std::size_t run_directory_units, int count,
                                const wchar_t* const* arguments);
