#pragma once
// Starts the own executable again as the child, waits for it and passes on its exit code.

// Parent role, while other threads unpack: makes the child, which waits until launch_child
// lets it go (launcher/unpacked_signal.h). Makes none once a stop has been asked for, and
// leaves it to launch_child when the child cannot be made now.
void create_child_while_unpacking();

// Returns the child's exit code after the cleanup. Does not return when the child cannot start.
// Lets a child made during the unpacking go on, or makes one.
int launch_child();
