#pragma once
// A run directory in use is held open: a handle without delete sharing, kept for as long as the
// process uses the directory. The system releases it when the process ends, however it ends, so
// a directory that nobody holds belongs to no live run (see stale_run_sweep.h).
//
// The parent publishes the value of its hold in BRUVIK_ONEFILE_HOLD. An instance that takes the
// child role duplicates that handle out of the parent process and compares it with its own
// hold: the directory it runs from is then the one that its parent made, whatever the inherited
// values or the temp folder say.

#include <windows.h>

// Opens directory for holding, not through a link at its end; INVALID_HANDLE_VALUE with
// GetLastError when it cannot.
HANDLE hold_run_directory(const wchar_t* directory);

// Publishes hold (a handle of this process) for the instances of this run.
void publish_run_directory_hold(HANDLE hold);

// The published value from the environment, in its exact form (decimal digits); false when it
// is absent or malformed.
bool read_published_hold(unsigned long long& value);

// True when both handles are open on one plain directory (same volume and file id, neither a
// link).
bool same_plain_directory(HANDLE first, HANDLE second);

// True when another open handle keeps directory from being deleted: a hold of some other
// process of the run (the own hold must be closed before asking).
bool run_directory_held(const wchar_t* directory);
