#include "launcher/child_run.h"

#include "launcher/application_environment.h"
#include "launcher/application_library.h"
#include "launcher/cleanup.h"
#include "launcher/first_file.h"
#include "launcher/run_directory_proof.h"
#include "launcher/run_start.h"
#include "launcher/run_target.h"
#include "launcher/unpacked_signal.h"

#include "platform/unique_handle.h"
#include "rundir/run_directory_hold.h"

namespace {

// The last process of a run to let go of its directory removes it. One whose parent is still
// running leaves it to the parent; a parent that found other instances still holding it has
// left it to them.
void leave_run_directory(LauncherState& state, UniqueModule& application) {
    take_shared_handle(state.run_dir_hold).reset();
    if (run_directory_held(state.target_dir)) {
        application.release(); // loaded until the process ends
        return;
    }
    // With the library still mapped the removal could not finish and would retry for nothing;
    // the directory is left whole to the sweep of a later run.
    if (unload_application(application)) {
        remove_run_directory(state, run_directory_held);
    }
}

} // namespace

// The child writes nothing into the directory: it is the parent's, proven before anything of
// it is used.
LaunchError run_child(LauncherState& state, const wchar_t* target_template, int& exit_code) {
    if (const LaunchError error = require_exact_run_identity()) {
        return error;
    }
    if (const LaunchError error = expand_target_dir(state.target_dir, target_template)) {
        return error;
    }
    const PayloadBytes payload = locate_payload();
    // Also keeps a sweep from taking the directory while the application runs, should the
    // parent die first.
    if (const LaunchError error = prove_run_directory(state.target_dir, state.run_dir_hold)) {
        return error;
    }
    // A child made while its parent still unpacks loads nothing before every file is there.
    if (const LaunchError error = wait_until_unpacked()) {
        return error;
    }
    // With an index the name comes from it and nothing is decoded.
    wchar_t first_file_path[first_file_path_capacity];
    if (const LaunchError error = locate_first_file(payload, state.target_dir, first_file_path)) {
        return error;
    }
    if (const LaunchError error = set_application_environment(state.target_dir)) {
        return error;
    }
    UniqueModule application;
    const LaunchError error =
        run_application(state.target_dir, first_file_path, application, exit_code);
    if (error) {
        // What of the library ran (its DllMain) may still run on threads of its own.
        application.release();
        return error;
    }
    leave_run_directory(state, application);
    return {};
}
