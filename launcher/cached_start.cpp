#include "launcher/cached_start.h"

#include "launcher/application_environment.h"
#include "launcher/application_library.h"
#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "launcher/run_start.h"
#include "launcher/run_target.h"

#include "common/payload_index.h"
#include "payload/indexed_unpacker.h"
#include "platform/build_strings.h"
#include "platform/environment.h"
#include "platform/path.h"
#include "platform/run_stop.h"
#include "platform/unique_handle.h"
#include "platform/work_thread.h"
#include "rundir/cache_seal.h"
#include "rundir/run_directory_creation.h"
#include "rundir/stale_run_sweep.h"
#include "rundir/target_template.h"

#include <windows.h>

#include <cstddef>
#include <cwchar>
#include <new>

namespace {

// The cache's walk, made when the check of the cache's place first needs its buffers. nullptr
// when it cannot be allocated.
RemovalWalk* cache_walk(CachedStart& start) {
    if (!start.walk) {
        start.walk.reset(new (std::nothrow) RemovalWalk{});
    }
    return start.walk.get();
}

// What the thread that prepares the start hands back.
struct CachedWork {
    LauncherState& state;
    CachedStart& start;
    bool cached;
};

// A cache's first start: the payload unpacked below a private sibling of the cache directory,
// which is sealed and moved into place once every file is there. A console event until then
// removes what was unpacked, and one after that waits for the directory to be in place: no
// sealed directory is left that is not in place.
LaunchError first_cached_start(LauncherState& state, CachedStart& start, PayloadBytes payload,
                               bool& placed) {
    CacheDirectory& cache = start.cache;
    // Made before anything is written: the move into place may have to remove the sibling.
    RemovalWalk* walk = cache_walk(start);
    if (walk == nullptr) {
        return launch_error(LaunchErrorKind::memory);
    }
    if (const LaunchError error = make_cache_sibling(cache)) {
        return error;
    }
    if (!join_path(state.target_dir, target_dir_capacity, cache.sibling, std::wcslen(cache.sibling),
                   cache_tree_name, std::wcslen(cache_tree_name))) {
        return launch_error(LaunchErrorKind::capacity);
    }
    begin_stoppable_run(state.stop);
    if (!SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) {
        return launch_error(LaunchErrorKind::signal_handler);
    }
    std::size_t files_unpacked = 0;
    if (const LaunchError error = unpack_payload(state, payload, nullptr, files_unpacked)) {
        return error;
    }
    // Nothing is half-done here; from here on an event waits for the move into place.
    begin_child_start(state.stop);
    take_shared_handle(state.run_dir_hold).reset();
    set_environment_value("BRUVIK_ONEFILE_HOLD", nullptr);
    state.cleanup_armed = false;
    const LaunchError error =
        seal_and_place_cache(cache, build_string(BuildString::payload_id), placed, *walk);
    SetConsoleCtrlHandler(console_ctrl_handler, FALSE);
    end_child_start(state.stop);
    return error;
}

// cached tells whether the application can run from the checked cache in this process;
// otherwise the run falls back to a private per-run directory of start.target_template, as any
// per-run start.
LaunchError prepare_cached_start(LauncherState& state, CachedStart& start, bool& cached) {
    CacheDirectory& cache = start.cache;
    const wchar_t* cache_template = built_target_template();
    prepare_parent_environment();
    if (const LaunchError error = expand_target_dir(cache.path, cache_template)) {
        return error;
    }
    if (const LaunchError error = expand_target_dir(cache.sibling, start.target_template)) {
        return error;
    }
    const PayloadBytes payload = locate_payload();
    // A cache is checked against the payload's own index: an image without one trusts no cache
    // and runs as a per-run start of the cache's private siblings.
    PayloadIndex index;
    if (find_payload_index(payload.start, payload.length, index) != PayloadIndexStatus::valid) {
        return {};
    }
    if (const LaunchError error = export_hand_off(start.argv0)) {
        return error;
    }
    if (const LaunchError error = open_cache_folder(cache)) {
        return error;
    }
    RemovalWalk* walk = cache_walk(start);
    if (walk == nullptr) {
        return launch_error(LaunchErrorKind::memory);
    }
    const wchar_t* payload_id = build_string(BuildString::payload_id);
    CacheState found = open_cache_directory(cache, payload_id, index, *walk);
    // Not while the check lists the cache: under Wine a process lists one folder at a time.
    start_cache_sweep(cache.path, template_last_name(start.target_template),
                      template_last_name(cache_template));
    if (found == CacheState::damaged && replace_cache_directory(cache, *walk)) {
        found = CacheState::missing;
    }
    if (found == CacheState::missing) {
        bool placed = false;
        if (const LaunchError error = first_cached_start(state, start, payload, placed)) {
            return error;
        }
        // Another first start won: its directory is checked like any other, and one that
        // fails the check leaves this start to a per-run directory.
        found = placed ? CacheState::ready : open_cache_directory(cache, payload_id, index, *walk);
    }
    if (found != CacheState::ready) {
        return {};
    }
    cached = true;
    set_environment_value("BRUVIK_ONEFILE_CACHED", L"1");
    if (!join_path(state.target_dir, target_dir_capacity, cache.path, std::wcslen(cache.path),
                   cache_tree_name, std::wcslen(cache_tree_name))) {
        return launch_error(LaunchErrorKind::capacity);
    }
    // The main library's path in the checked tree, from the index that the check compared it
    // with; the cleanup is not armed for it.
    return first_file_in_index(index, state.target_dir, start.first_file_path);
}

int prepare_cached_work(void* parameter) {
    CachedWork& work = *static_cast<CachedWork*>(parameter);
    work.start.error = prepare_cached_start(work.state, work.start, work.cached);
    return 0;
}

// The application of a checked cache runs in this process: nothing is removed at its end, so
// no child is needed to outlive it. It sees what a child would show it, argv[0] included.
LaunchError run_cached_application(LauncherState& state, CachedStart& start, int& exit_code) {
    wchar_t launch_path[launch_path_capacity];
    if (GetModuleFileNameW(nullptr, launch_path, launch_path_capacity) != 0) {
        // The runtime's argv is read until the process ends, by the application's exit
        // handlers too: like the rest of it, the copy is never freed.
        UniqueWideString argv0(_wcsdup(launch_path));
        if (argv0) {
            __wargv[0] = argv0.release();
        }
    }
    if (const LaunchError error = set_application_environment(state.target_dir)) {
        return error;
    }
    UniqueModule application;
    const LaunchError error =
        run_application(state.target_dir, start.first_file_path, application, exit_code);
    // The application runs in this process until it ends: its library stays loaded.
    application.release();
    return error;
}

} // namespace

LaunchError start_from_cache(LauncherState& state, CachedStart& start, bool& cached,
                             int& exit_code) {
    CachedWork work{state, start, false};
    run_while_first_thread_waits(prepare_cached_work, &work);
    if (start.error) {
        return start.error;
    }
    cached = work.cached;
    if (!cached) {
        return {};
    }
    return run_cached_application(state, start, exit_code);
}
