#pragma once
// The per-run parent: names a fresh run directory, unpacks the payload into it, starts the
// child, waits for it, and has the directory removed.

#include "launcher/launcher_state.h"

#include "platform/launch_error.h"

// What the dispatcher hands the parent's run.
struct ParentStart {
    // The per-run template to expand (launcher/run_target.h).
    const wchar_t* target_template;
    // argv[0] as the user typed it.
    const wchar_t* argv0;
    // Whether a cached start has already started the sweep of the run directory's folder.
    bool swept;
};

// The whole run, on a thread of its own while the first thread waits (platform/work_thread.h);
// exit_code is the child's.
LaunchError run_parent(LauncherState& state, const ParentStart& start, int& exit_code);
