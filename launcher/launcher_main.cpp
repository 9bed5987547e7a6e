#include "launcher/launcher_main.h"

#include "launcher/cached_start.h"
#include "launcher/child_run.h"
#include "launcher/cleaner.h"
#include "launcher/launch_report.h"
#include "launcher/launcher_state.h"
#include "launcher/parent_run.h"
#include "launcher/role.h"
#include "launcher/run_target.h"
#include "launcher/unpacked_signal.h"

#include "rundir/run_directory_hold.h"
#include "rundir/target_template.h"

int launcher_main(HINSTANCE, HINSTANCE, wchar_t*, int) {
    wchar_t** argv = __wargv;

    // Keeps the current directory out of the search for every library loaded from here on,
    // the application's own included.
    SetDllDirectoryW(L"");

    LauncherState& state = console_reached_state();
    // Before the child test: a cleaner started by a parent still running would pass it.
    if (cleaner_role_requested()) {
        return run_cleaner(state);
    }
    // Every failure of every role comes back here and ends the process with its report.
    bool child = false;
    if (const LaunchError error = detect_child_role(child)) {
        end_with_report(error);
    }
    const bool cache = builds_a_cache();
    PerRunTemplate per_run;
    const wchar_t* target_template = per_run_target_template(per_run);
    if (target_template == nullptr) {
        end_with_report(
            launch_error(LaunchErrorKind::template_unexpandable, 0, built_target_template()));
    }
    // A cache's instances are children only of a run that fell back to a per-run directory and
    // published its hold; one that a cached application started starts afresh.
    unsigned long long published = 0;
    if (child && cache && !read_published_hold(published)) {
        child = false;
    }
    int exit_code = 0;
    if (child) {
        if (const LaunchError error = run_child(state, target_template, exit_code)) {
            end_with_report(error);
        }
        return exit_code;
    }
    // A child whose parent ended before it could see it must not take the parent's role.
    if (const LaunchError error = end_if_made_to_wait()) {
        end_with_report(error);
    }
    ParentStart parent{target_template, argv[0], false};
    // Held until the process ends, also when the run falls back to a per-run directory.
    CachedStart cached_start{};
    if (cache) {
        cached_start.target_template = target_template;
        cached_start.argv0 = argv[0];
        bool cached = false;
        if (const LaunchError error = start_from_cache(state, cached_start, cached, exit_code)) {
            end_with_report(error);
        }
        if (cached) {
            return exit_code;
        }
        parent.swept = true;
    }
    if (const LaunchError error = run_parent(state, parent, exit_code)) {
        end_with_report(error);
    }
    return exit_code;
}
