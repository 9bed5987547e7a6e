#pragma once
// The cleaner: the launcher in a role of its own, which removes a run's directory after the
// parent has ended, so that the parent can pass the application's exit code on at once rather
// than after the deletion of every file.
//
// The role is selected by BRUVIK_ONEFILE_CLEANER (present and not empty), before any other
// role test. Whoever starts it chooses its whole environment, so the cleaner takes nothing from
// it but the run identity values, in their exact forms, and names the directory with its own
// built-in template (launcher/run_target.h): it can only ever name a directory that a run of
// this launcher could have made. It opens that directory by its name inside its folder, as the
// end-of-run removal does, which fails while any live run holds it (rundir/run_directory_hold.h)
// and for a link, a file or anything not where it was named; what it has opened it removes by
// the same walk. A cleaner that is killed leaves the directory to the sweep of a later run.

#include "launcher/launcher_state.h"

#include <windows.h>

#include <cstddef>

constexpr char cleaner_variable[] = "BRUVIK_ONEFILE_CLEANER";

// Below this many unpacked files the parent removes its directory itself: under Wine the time
// until the exit code gains from a cleaner only from about here on, while a cleaner always
// costs a process start and has the directory gone later (the measurement is in DESIGN.md,
// "When the run has ended: the cleaner").
constexpr std::size_t files_before_cleaner = 100;

// How long the cleaner waits for the parent to end before it removes anyway.
constexpr DWORD cleaner_parent_wait_ms = 10000;

// Exit codes of the cleaner role.
constexpr int cleaner_done = 0;    // the directory is gone (or was not there)
constexpr int cleaner_refused = 2; // nothing of it was removed, or not all of it

// Whether this process was started as a cleaner.
bool cleaner_role_requested();

// Parent role, after its child has ended and nothing else holds the run directory: starts a
// cleaner of the own executable for directory, detached from the console and the caller's
// handles, at a low priority. False when it could not be started, or when the directory is not
// one a cleaner would take: the caller then removes it itself. A RemovalHandover
// (launcher/cleanup.h).
bool start_cleaner(const wchar_t* directory);

// The cleaner role: state.target_dir is named here and removed by the end-of-run removal
// (launcher/cleanup.h).
int run_cleaner(LauncherState& state);

// Called by the cleaner role once the parent has ended, right before the removal. Does nothing
// in the launcher; a test build of it links a pause here (tests/windows/end_to_end).
void before_cleaner_removal();
