#pragma once
// The child's command line in launcher_state.child_command_line, built argument by argument.

// Appends one argument to launcher_state.child_command_line, quoted so that the child's
// runtime splits it back unchanged, the empty argument included. Aborts when the text would
// grow beyond the 32766 units that the system passes on to a child.
void append_argument(const wchar_t* argument);

// The child's whole command line: launch_path in place of the first argument, then every
// other argument of this process's own command line.
void build_child_command_line(const wchar_t* launch_path);
