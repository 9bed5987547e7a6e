#pragma once
// Command lines as the C runtime splits them: one quoting for every line that this tree hands to
// CreateProcessW, the launcher's child's and the runner's program's.

#include <cstddef>

// A line being written into a buffer of capacity units. The system passes on at most 32766 units
// of text (32767 with the terminator) and silently cuts a longer line short, so that the
// process started would see another last argument: the buffer's last unit stays unused, and a
// line that would pass capacity - 2 units aborts the process rather than start it with another
// line. text stays terminated after each append.
struct CommandLineText {
    wchar_t* text;
    std::size_t capacity;
    std::size_t length; // units of text before the terminator
};

// Appends argument so that the C runtime splits it back unchanged: as it is when it is not
// empty and holds no blank, tab, line feed, vertical tab or double quote, else in double quotes
// with its quotes and the backslashes before them escaped. The empty argument is quoted too.
void append_quoted_argument(CommandLineText& line, const wchar_t* argument);

// Appends count units of text that already is command line, as they are.
void append_command_text(CommandLineText& line, const wchar_t* text, std::size_t count);
