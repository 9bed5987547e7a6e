#include "launcher/parent_run.h"

#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "launcher/run_start.h"
#include "launcher/run_target.h"

#include "platform/run_stop.h"
#include "platform/work_thread.h"
#include "rundir/run_identity.h"
#include "rundir/stale_run_sweep.h"
#include "rundir/target_template.h"

#include <windows.h>

namespace {

// The parent's run, handed to the thread that does its work.
struct ParentRun {
    LauncherState& state;
    const ParentStart& start;
    ChildLaunch child;
    LaunchError error;
};

LaunchError run_parent_steps(LauncherState& state, const ParentStart& start, ChildLaunch& child,
                             int& exit_code) {
    prepare_parent_environment();
    if (const LaunchError error = expand_target_dir(state.target_dir, start.target_template)) {
        return error;
    }
    // The child takes a run's identity only in its exact form, whichever of the values the
    // template names.
    run_identity_time_us();
    run_identity_random();
    const PayloadBytes payload = locate_payload();
    // Leftovers go on every run, also one that fails, so that a failure that left them does not
    // come back for their sake; on a thread of its own that nothing waits for.
    if (!start.swept) {
        start_stale_run_sweep(state.target_dir, template_last_name(start.target_template));
    }

    begin_stoppable_run(state.stop);
    if (!SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) {
        return launch_error(LaunchErrorKind::signal_handler);
    }
    if (const LaunchError error = export_hand_off(start.argv0)) {
        return error;
    }
    if (const LaunchError error = unpack_payload(state, payload, &child, child.files_unpacked)) {
        // A child made during the unpacking must not outlive the run that failed it.
        end_waiting_child(state);
        return error;
    }
    return launch_child(state, child, exit_code);
}

// The parent's run on the thread that does its work; the report is left to the first thread.
int run_parent_work(void* parameter) {
    ParentRun& run = *static_cast<ParentRun*>(parameter);
    int exit_code = 0;
    run.error = run_parent_steps(run.state, run.start, run.child, exit_code);
    return exit_code;
}

} // namespace

LaunchError run_parent(LauncherState& state, const ParentStart& start, int& exit_code) {
    ParentRun run{state, start, {}, {}};
    exit_code = run_while_first_thread_waits(run_parent_work, &run);
    return run.error;
}
