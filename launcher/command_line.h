#pragma once
// The child's command line: the own executable's path, then this process's own command line
// after its program name, unit for unit.

#include <cstddef>

// The line's buffer, in UTF-16 units, the terminating NUL included.
constexpr std::size_t child_command_line_capacity = 32768;

// Appends one argument to line (child_command_line_capacity units), quoted so that the child's
// runtime splits it back unchanged, the empty argument included. Aborts when the text would
// grow beyond the 32766 units that the system passes on to a child.
void append_argument(wchar_t* line, const wchar_t* argument);

// Where the C runtime ends the program name of command_line: at the first blank or tab outside
// double quotes, which toggle, while backslashes escape nothing. Text glued to a quoted name
// ("app.exe"x) belongs to the name. The result points at that blank or tab, or at the
// terminating NUL.
const wchar_t* skip_program_name(const wchar_t* command_line);

// The child's whole command line into line: launch_path, quoted, in place of the program name, then
// the rest of this process's command line as it came, the separating blanks or tabs included. The
// child's runtime thus splits the very text that this process's runtime split. Aborts, before
// anything is started, when the line would be longer than 32766 units.
void build_child_command_line(wchar_t* line, const wchar_t* launch_path);

// Whether build_child_command_line surely fits without aborting: the path counted as if each of
// its units were escaped, with its quotes and a unit to spare, and the rest of this process's
// line as it is. A false answer means only that it might not fit.
bool child_command_line_surely_fits(const wchar_t* launch_path);
