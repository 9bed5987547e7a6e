#include "launcher/launcher_main.h"

#include "launcher/application_library.h"
#include "launcher/child_launch.h"
#include "launcher/cleaner.h"
#include "launcher/first_file.h"
#include "launcher/cleanup.h"
#include "launcher/launch_report.h"
#include "launcher/launcher_state.h"
#include "launcher/role.h"
#include "launcher/run_directory_proof.h"
#include "launcher/run_target.h"
#include "launcher/unpacked_signal.h"

#include "common/image_sections.h"
#include "common/payload_format.h"
#include "common/payload_index.h"
#include "payload/indexed_unpacker.h"
#include "payload/payload_reader.h"
#include "payload/unpacker.h"
#include "platform/environment.h"
#include "platform/executable_path.h"
#include "platform/own_image.h"
#include "platform/run_stop.h"
#include "platform/work_thread.h"
#include "platform/build_strings.h"
#include "platform/path_join.h"
#include "rundir/cache_directory.h"
#include "rundir/cache_seal.h"
#include "rundir/run_directory_hold.h"
#include "rundir/run_identity.h"
#include "rundir/stale_run_sweep.h"
#include "rundir/target_template.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

// Stands for the payload of an executable that has no payload section: it fails the magic.
constexpr unsigned char no_payload[payload_magic_size] = {};

// BRUVIK_ONEFILE_DIRECTORY while it is cut out of the executable path, which always fits.
constexpr std::size_t directory_buffer_capacity = executable_path_capacity;

// What a run works in, owned by launcher_main for the whole run: a failure's report may name a
// path that lives in one of the unpackings.
struct RunWork {
    // The run's state, which is also the one that the console handler reaches.
    LauncherState* state;
    wchar_t** argv;
    PayloadBytes payload;
    RecordUnpack records;
    IndexedUnpack indexed;
    ChildLaunch child;
    HMODULE application;
    LaunchError error;
    // The per-run template that both roles expand: the built one, or for a cache the template
    // of its private siblings, used when a run falls back to one.
    const wchar_t* target_template;
    // Set once this run has started the sweep of its directory's folder.
    bool swept;
    // A cache's start: where it runs from, and whether it does so in this process.
    CacheDirectory cache;
    bool cached;
};

// The cache's removals on the main thread, apart from the console handler's walk.
RemovalWalk cache_walk;

// The build tool added the payload as a section of this executable; it is read where the
// loader mapped it.
PayloadBytes locate_payload() {
    PayloadBytes payload = {no_payload, 0};
    find_own_image_section(payload_section_name, payload_section_tag, &payload.start,
                           &payload.length);
    return payload;
}

LaunchError export_executable_directory() {
    wchar_t directory_buffer[directory_buffer_capacity];
    const wchar_t* path = nullptr;
    if (const LaunchError error = get_executable_path(false, path)) {
        return error;
    }
    const std::size_t length = std::wcslen(path);
    if (length + 1 > directory_buffer_capacity) {
        std::abort();
    }
    std::wmemcpy(directory_buffer, path, length + 1);
    wchar_t* last_backslash = std::wcsrchr(directory_buffer, L'\\');
    if (last_backslash != nullptr) {
        *last_backslash = L'\0';
    }
    set_environment_value("BRUVIK_ONEFILE_DIRECTORY", directory_buffer);
    return {};
}

// The sequential form: records one after the other through the one decoder.
LaunchError unpack_sequential_payload(PayloadBytes payload, RecordUnpack& job,
                                      const UnpackTarget& target) {
    if (const LaunchError error = open_payload_reader(job.reader, payload, *target.cleanup_armed)) {
        return error;
    }
    LaunchError error = unpack_records(job, target);
    if (!error) {
        error = finish_payload_frame(job.reader);
    }
    close_payload_reader(job.reader);
    return error;
}

// What a start that a user or another program made sets up before anything else.
void prepare_parent_environment() {
    // Stale run identity values from the user's environment must never name this run's
    // directory: the expansion generates fresh ones.
    set_environment_value("BRUVIK_ONEFILE_START", nullptr);
    set_environment_value("BRUVIK_ONEFILE_TIME_US", nullptr);
    set_environment_value("BRUVIK_ONEFILE_RANDOM", nullptr);
    set_environment_value("BRUVIK_ONEFILE_HOLD", nullptr);
    set_environment_value("BRUVIK_ONEFILE_CACHED", nullptr);

    // Set before the expansion, which takes {PID} from it, as the child's expansion will.
    wchar_t process_id[16];
    std::swprintf(process_id, sizeof process_id / sizeof process_id[0], L"%ld",
                  static_cast<long>(GetCurrentProcessId()));
    set_environment_value("BRUVIK_ONEFILE_PARENT", process_id);
}

// What the application and any child inherit, before a child can be made during the
// unpacking.
LaunchError export_hand_off(const RunWork& work) {
    if (const LaunchError error = export_executable_directory()) {
        return error;
    }
    set_environment_value("BRUVIK_ORIGINAL_ARGV0", work.argv[0]);
    return {};
}

// Every record below state.target_dir; with_child, the child is made while the files are
// still being written.
LaunchError unpack_payload(RunWork& work, bool with_child) {
    LauncherState& state = *work.state;
    // An event before decoding starts stops the run while the cleanup is not yet armed.
    stop_here_if_requested(state.stop);
    PayloadIndex index;
    bool indexed = false;
    const UnpackTarget target = unpack_target(state);
    if (const LaunchError error =
            open_payload_index(work.payload, target.directory, index, indexed)) {
        return error;
    }
    const auto make_child = [](void* run) {
        RunWork& work = *static_cast<RunWork*>(run);
        create_child_while_unpacking(*work.state, work.child);
    };
    const LaunchError error =
        indexed ? unpack_indexed_payload(work.indexed, target, work.payload, index,
                                         with_child ? WhileUnpacking(make_child) : nullptr, &work)
                : unpack_sequential_payload(work.payload, work.records, target);
    // Who removes the run directory at the end depends on how many files it holds.
    state.files_unpacked = indexed ? index.record_count : work.records.files_written;
    return error;
}

LaunchError run_parent(RunWork& work, int& exit_code) {
    LauncherState& state = *work.state;
    prepare_parent_environment();
    if (const LaunchError error = expand_target_dir(state.target_dir, work.target_template)) {
        return error;
    }
    // The child takes a run's identity only in its exact form, whichever of the values the
    // template names.
    run_identity_time_us();
    run_identity_random();
    work.payload = locate_payload();
    // Leftovers go on every run, also one that fails, so that a failure that left them does not
    // come back for their sake; on a thread of its own that nothing waits for.
    if (!work.swept) {
        start_stale_run_sweep(state.target_dir, template_last_name(work.target_template));
    }

    begin_stoppable_run(state.stop);
    if (!SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) {
        return launch_error(LaunchErrorKind::signal_handler);
    }
    if (const LaunchError error = export_hand_off(work)) {
        return error;
    }
    if (const LaunchError error = unpack_payload(work, true)) {
        return error;
    }
    return launch_child(state, work.child, exit_code);
}

// A cache's first start: the payload unpacked below a private sibling of the cache directory,
// which is sealed and moved into place once every file is there. A console event until then
// removes what was unpacked, and one after that waits for the directory to be in place: no
// sealed directory is left that is not in place.
LaunchError first_cached_start(RunWork& work, bool& placed) {
    LauncherState& state = *work.state;
    CacheDirectory& cache = work.cache;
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
    if (const LaunchError error = unpack_payload(work, false)) {
        return error;
    }
    // Nothing is half-done here; from here on an event waits for the move into place.
    begin_child_start(state.stop);
    UniqueHandle hold(state.run_dir_hold.exchange(nullptr));
    hold.reset();
    set_environment_value("BRUVIK_ONEFILE_HOLD", nullptr);
    state.cleanup_armed = false;
    const LaunchError error =
        seal_and_place_cache(cache, build_string(BuildString::payload_id), placed, cache_walk);
    SetConsoleCtrlHandler(console_ctrl_handler, FALSE);
    end_child_start(state.stop);
    return error;
}

// A cache template's start: the cache directory checked and held, made first when there is
// none and replaced when it is damaged and no live run holds it. work.cached tells whether the
// application runs from it in this process; otherwise the run falls back to a private per-run
// directory of work.target_template, as any per-run start.
LaunchError prepare_cached_start(RunWork& work) {
    LauncherState& state = *work.state;
    CacheDirectory& cache = work.cache;
    const wchar_t* cache_template = built_target_template();
    prepare_parent_environment();
    if (const LaunchError error = expand_target_dir(cache.path, cache_template)) {
        return error;
    }
    if (const LaunchError error = expand_target_dir(cache.sibling, work.target_template)) {
        return error;
    }
    work.payload = locate_payload();
    // A cache is checked against the payload's own index: an image without one trusts no cache
    // and runs as a per-run start of the cache's private siblings.
    PayloadIndex index;
    if (find_payload_index(work.payload.start, work.payload.length, index) !=
        PayloadIndexStatus::valid) {
        return {};
    }
    start_cache_sweep(cache.path, template_last_name(work.target_template),
                      template_last_name(cache_template));
    work.swept = true;
    if (const LaunchError error = export_hand_off(work)) {
        return error;
    }
    if (const LaunchError error = open_cache_folder(cache)) {
        return error;
    }
    const wchar_t* payload_id = build_string(BuildString::payload_id);
    CacheState found = open_cache_directory(cache, payload_id, index, cache_walk);
    if (found == CacheState::damaged && replace_cache_directory(cache, cache_walk)) {
        found = CacheState::missing;
    }
    bool unpacked = false;
    if (found == CacheState::missing) {
        bool placed = false;
        if (const LaunchError error = first_cached_start(work, placed)) {
            return error;
        }
        unpacked = true;
        // Another first start won: its directory is checked like any other.
        found =
            placed ? CacheState::ready : open_cache_directory(cache, payload_id, index, cache_walk);
    }
    if (found != CacheState::ready) {
        // A process unpacks once (the unpackers' state is made for one run): a start that lost
        // the race to a directory that then fails its check ends here rather than unpack again.
        return unpacked ? launch_error(LaunchErrorKind::unpack_failed, ERROR_ALREADY_EXISTS)
                        : LaunchError{};
    }
    work.cached = true;
    set_environment_value("BRUVIK_ONEFILE_CACHED", L"1");
    if (!join_path(state.target_dir, target_dir_capacity, cache.path, std::wcslen(cache.path),
                   cache_tree_name, std::wcslen(cache_tree_name))) {
        return launch_error(LaunchErrorKind::capacity);
    }
    // The main library's path in the checked tree; the cleanup is not armed for it.
    std::atomic<bool> armed{false};
    std::atomic<HANDLE> no_hold{nullptr};
    const UnpackTarget target{false,  state.target_dir, state.first_file_path,
                              &armed, &no_hold,         &state.stop};
    return locate_first_file(work.payload, work.records, target);
}

int prepare_cached_work(void* parameter) {
    RunWork& work = *static_cast<RunWork*>(parameter);
    work.error = prepare_cached_start(work);
    return 0;
}

// The application of a checked cache runs in this process: nothing is removed at its end, so
// no child is needed to outlive it. It sees what a child would show it, argv[0] included.
LaunchError run_cached_application(RunWork& work, int& exit_code) {
    LauncherState& state = *work.state;
    if (GetModuleFileNameW(nullptr, state.launch_path, launch_path_capacity) != 0) {
        __wargv[0] = state.launch_path;
    }
    return run_application(state.target_dir, state.first_file_path, work.application, exit_code);
}

// The parent's run on the thread that does its work; the report is left to the first thread.
int run_parent_work(void* parameter) {
    RunWork& work = *static_cast<RunWork*>(parameter);
    int exit_code = 0;
    work.error = run_parent(work, exit_code);
    return exit_code;
}

// The last process of a run to let go of its directory removes it. One whose parent is still
// running leaves it to the parent; a parent that found other instances still holding it has
// left it to them.
void leave_run_directory(LauncherState& state, HMODULE application) {
    UniqueHandle hold(state.run_dir_hold.exchange(nullptr));
    hold.reset();
    if (run_directory_held(state.target_dir)) {
        return;
    }
    // With the library still mapped the removal could not finish and would retry for nothing;
    // the directory is left whole to the sweep of a later run.
    if (unload_application(application)) {
        remove_run_directory(run_directory_held);
    }
}

// The child writes nothing into the directory: it is the parent's, proven before anything of
// it is used.
LaunchError run_child(RunWork& work, int& exit_code) {
    LauncherState& state = *work.state;
    if (const LaunchError error = require_exact_run_identity()) {
        return error;
    }
    if (const LaunchError error = expand_target_dir(state.target_dir, work.target_template)) {
        return error;
    }
    work.payload = locate_payload();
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
    if (const LaunchError error =
            locate_first_file(work.payload, work.records, unpack_target(state))) {
        return error;
    }
    if (const LaunchError error =
            run_application(state.target_dir, state.first_file_path, work.application, exit_code)) {
        return error;
    }
    leave_run_directory(state, work.application);
    return {};
}

} // namespace

int launcher_main(HINSTANCE, HINSTANCE, wchar_t*, int) {
    wchar_t** argv = __wargv;

    // Keeps the current directory out of the search for every library loaded from here on,
    // the application's own included.
    SetDllDirectoryW(L"");

    // Every failure of either role comes back here and ends the process with its report.
    RunWork work{};
    work.state = &launcher_state;
    work.argv = argv;
    LauncherState& state = *work.state;
    int exit_code = 0;
    // Before the child test: a cleaner started by a parent still running would pass it.
    if (cleaner_role_requested()) {
        return run_cleaner(state);
    }
    bool child = false;
    if (const LaunchError error = detect_child_role(child)) {
        end_with_report(error);
    }
    const bool cache = builds_a_cache();
    work.target_template = per_run_target_template();
    if (work.target_template == nullptr) {
        end_with_report(
            launch_error(LaunchErrorKind::template_unexpandable, 0, built_target_template()));
    }
    // A cache's instances are children only of a run that fell back to a per-run directory and
    // published its hold; one that a cached application started starts afresh.
    unsigned long long published = 0;
    if (child && cache && !read_published_hold(published)) {
        child = false;
    }
    state.role = child ? LauncherRole::child : LauncherRole::parent;
    if (state.role == LauncherRole::child) {
        if (const LaunchError error = run_child(work, exit_code)) {
            end_with_report(error);
        }
        return exit_code;
    }
    // A child whose parent ended before it could see it must not take the parent's role.
    if (const LaunchError error = end_if_made_to_wait()) {
        end_with_report(error);
    }
    if (cache) {
        run_while_first_thread_waits(prepare_cached_work, &work);
        if (work.error) {
            end_with_report(work.error);
        }
        if (work.cached) {
            if (const LaunchError error = run_cached_application(work, exit_code)) {
                end_with_report(error);
            }
            return exit_code;
        }
    }
    exit_code = run_while_first_thread_waits(run_parent_work, &work);
    if (work.error) {
        end_with_report(work.error);
    }
    return exit_code;
}
