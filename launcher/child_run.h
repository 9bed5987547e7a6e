#pragma once
// The child: proves the run directory that its parent made, loads the application's main
// library from it and runs it, and removes the directory when it is the last to let go of it.

#include "launcher/launcher_state.h"

#include "platform/launch_error.h"

// exit_code is what the application's run_code returned. target_template is the per-run
// template (launcher/run_target.h).
LaunchError run_child(LauncherState& state, const wchar_t* target_template, int& exit_code);
