#include "launcher/launcher_main.h"

#include "launcher/application_library.h"
#include "launcher/child_launch.h"
#include "launcher/first_file.h"
#include "launcher/cleanup.h"
#include "launcher/launch_report.h"
#include "launcher/launcher_state.h"
#include "launcher/role.h"
#include "launcher/run_directory_proof.h"
#include "launcher/unpacked_signal.h"

#include "common/image_sections.h"
#include "common/payload_format.h"
#include "payload/indexed_unpacker.h"
#include "payload/payload_reader.h"
#include "payload/unpacker.h"
#include "platform/environment.h"
#include "platform/executable_path.h"
#include "platform/own_image.h"
#include "platform/run_stop.h"
#include "platform/work_thread.h"
#include "rundir/run_directory_hold.h"
#include "rundir/run_identity.h"
#include "rundir/stale_run_sweep.h"
#include "rundir/target_template.h"
#include "rundir/template_expansion.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

// Stands for the payload of an executable that has no payload section: it fails the magic.
constexpr unsigned char no_payload[payload_magic_size] = {};

// BRUVIK_ONEFILE_DIRECTORY while it is cut out of the executable path, which always fits.
constexpr std::size_t directory_buffer_capacity = executable_path_capacity;

// "X:\" or "\\": a path that names its drive or share. Without one, a run directory would
// land wherever the current drive or directory happens to be.
bool names_its_root(const wchar_t* path) {
    const bool drive =
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && path[2] == L'\\';
    return drive || (path[0] == L'\\' && path[1] == L'\\');
}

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
};

// Both roles arrive at the same target_dir: the parent from the values it has just generated,
// the child from the ones it inherited.
LaunchError expand_target_dir(wchar_t* target_dir) {
    const wchar_t* target_template = built_target_template();
    if (const LaunchError error =
            expand_template_path(target_dir, target_template, target_dir_capacity)) {
        return error;
    }
    if (!names_its_root(target_dir)) {
        return launch_error(LaunchErrorKind::template_unexpandable, 0, target_template);
    }
    return {};
}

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

LaunchError run_parent(RunWork& work, int& exit_code) {
    LauncherState& state = *work.state;
    // Stale run identity values from the user's environment must never name this run's
    // directory: the expansion generates fresh ones.
    set_environment_value("BRUVIK_ONEFILE_START", nullptr);
    set_environment_value("BRUVIK_ONEFILE_TIME_US", nullptr);
    set_environment_value("BRUVIK_ONEFILE_RANDOM", nullptr);
    set_environment_value("BRUVIK_ONEFILE_HOLD", nullptr);

    // Set before the expansion, which takes {PID} from it, as the child's expansion will.
    wchar_t process_id[16];
    std::swprintf(process_id, sizeof process_id / sizeof process_id[0], L"%ld",
                  static_cast<long>(GetCurrentProcessId()));
    set_environment_value("BRUVIK_ONEFILE_PARENT", process_id);

    if (const LaunchError error = expand_target_dir(state.target_dir)) {
        return error;
    }
    // The child takes a run's identity only in its exact form, whichever of the values the
    // template names.
    run_identity_time_us();
    run_identity_random();
    work.payload = locate_payload();
    // Leftovers go on every run, also one that fails, so that a failure that left them does not
    // come back for their sake; on a thread of its own that nothing waits for.
    start_stale_run_sweep(state.target_dir, template_last_name(built_target_template()));

    begin_stoppable_run(state.stop);
    if (!SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) {
        return launch_error(LaunchErrorKind::signal_handler);
    }

    // What the child inherits, before a child can be made during the unpacking.
    if (const LaunchError error = export_executable_directory()) {
        return error;
    }
    set_environment_value("BRUVIK_ORIGINAL_ARGV0", work.argv[0]);

    // An event before decoding starts stops the run while the cleanup is not yet armed.
    stop_here_if_requested(state.stop);
    PayloadIndex index;
    bool indexed = false;
    const UnpackTarget target = unpack_target(state);
    LaunchError error = open_payload_index(work.payload, target.directory, index, indexed);
    if (!error) {
        const auto make_child = [](void* run) {
            RunWork& work = *static_cast<RunWork*>(run);
            create_child_while_unpacking(*work.state, work.child);
        };
        error = indexed ? unpack_indexed_payload(work.indexed, target, work.payload, index,
                                                 make_child, &work)
                        : unpack_sequential_payload(work.payload, work.records, target);
    }
    if (error) {
        return error;
    }
    return launch_child(state, work.child, exit_code);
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
    if (const LaunchError error = expand_target_dir(state.target_dir)) {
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
    bool child = false;
    if (const LaunchError error = detect_child_role(child)) {
        end_with_report(error);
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
    exit_code = run_while_first_thread_waits(run_parent_work, &work);
    if (work.error) {
        end_with_report(work.error);
    }
    return exit_code;
}
