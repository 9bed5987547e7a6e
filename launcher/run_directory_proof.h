#pragma once
// The child role's proof that target_dir is the directory that its parent made for this run,
// given before anything of it is loaded. Inherited values are the user's to set: on trust they
// could name any folder with any library in it.

#include "platform/launch_error.h"

#include <windows.h>

#include <atomic>

// A failure unless the inherited run identity values have exactly the forms that a parent
// writes.
LaunchError require_exact_run_identity();

// Takes this process's hold on target_dir into hold, then compares it with
// the hold that the parent named by BRUVIK_ONEFILE_PARENT, a live process of this executable,
// published: the same directory, not a link. A failure otherwise.
LaunchError prove_run_directory(const wchar_t* target_dir, std::atomic<HANDLE>& hold);
