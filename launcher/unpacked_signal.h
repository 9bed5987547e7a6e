#pragma once
// The parent makes its child while it still unpacks, so that the child's start overlaps the
// unpacking, and lets it go once every file is there. The child learns of it from this
// variable, which names an inherited event; it waits for the event before it touches the run
// directory, and ends if its parent ends first.

#include "platform/launch_error.h"

// The variable: the event's handle value in decimal. Only the child's creation sees it set.
constexpr char unpacked_signal_variable[] = "BRUVIK_ONEFILE_UNPACKED";

// Before the role is taken: a process that finds the variable but is not a child (its parent
// has already ended) is to end at once, silently: it was made to wait for files that will not
// come.
LaunchError end_if_made_to_wait();

// Child role, before anything is loaded from the run directory: returns at once without the
// variable; with it, removes it (neither the application nor what it starts sees it) and
// returns once the parent has signalled. The silent end when the parent ended first or the
// value names no event to wait for: the parent has then reported its failure.
LaunchError wait_until_unpacked();
