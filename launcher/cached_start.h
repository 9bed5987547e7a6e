#pragma once
// A cache template's start: the cache directory checked and held, made first when there is
// none and replaced when it is damaged and no live run holds it; the application then runs
// from it in this process. A start that cannot run from it falls back to a per-run start
// (launcher/parent_run.h).

#include "launcher/first_file.h"
#include "launcher/launcher_state.h"

#include "platform/launch_error.h"
#include "platform/remove_tree.h"
#include "rundir/cache_directory.h"

#include <memory>

// The cached start's context, owned by the dispatcher for the whole run: the cache directory
// stays held for as long as this process runs, also after a fall-back.
struct CachedStart {
    // The per-run template of the cache's siblings (launcher/run_target.h).
    const wchar_t* target_template;
    // argv[0] as the user typed it.
    const wchar_t* argv0;
    CacheDirectory cache;
    // The cache's removals on the run's thread, apart from the console handler's walk; made
    // when first needed.
    std::unique_ptr<RemovalWalk> walk;
    // The application's main library in the checked tree.
    wchar_t first_file_path[first_file_path_capacity];
    LaunchError error;
};

// Prepares the start on a thread of its own (platform/work_thread.h) and, when the checked cache
// is there, runs the application from it on this thread: cached is then true and exit_code its
// result. With cached false the caller falls back to a per-run start, the sweep already started.
LaunchError start_from_cache(LauncherState& state, CachedStart& start, bool& cached,
                             int& exit_code);
