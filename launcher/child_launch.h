#pragma once
// Starts the own executable again as the child, waits for it and passes on its exit code.

// Returns the child's exit code after the cleanup. Does not return when the child cannot start.
int launch_child();

// Appends one argument to launcher_state.child_command_line, quoted so that the child's
// runtime splits it back unchanged, the empty argument included. Aborts when the text would
// grow beyond the 32766 units that the system passes on to a child.
void append_argument(const wchar_t* argument);
