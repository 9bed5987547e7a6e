#pragma once
// Starts the own executable again as the child, waits for it and passes on its exit code.

// Returns the child's exit code after the cleanup. Does not return when the child cannot start.
int launch_child();
