#include "launcher/child_launch.h"

#include "launcher/cleaner.h"
#include "launcher/cleanup.h"
#include "launcher/command_line.h"
#include "launcher/launcher_state.h"
#include "launcher/unpacked_signal.h"

#include "common/decimal_text.h"
#include "platform/environment.h"
#include "platform/process_start.h"
#include "platform/run_stop.h"
#include "platform/unique_handle.h"
#include "rundir/run_directory_hold.h"

#include <cstdint>
#include <cstdlib>
#include <cwchar>

namespace {

void find_launch_path(ChildLaunch& launch) {
    if (launch.launch_path_known) {
        return;
    }
    if (GetModuleFileNameW(nullptr, launch.launch_path, launch_path_capacity) == 0) {
        std::abort();
    }
    launch.launch_path_known = true;
}

// Takes the child's handle back from the console handler and ends the child.
void withdraw_child(LauncherState& state, HANDLE child) {
    take_shared_handle(state.child_process).reset();
    TerminateProcess(child, 0);
}

// Under the run-stop lock: creates the child, publishes its handle where the console handler
// finds it, and lets it run. A child that would run the application at once is created
// suspended and resumed only once its handle is published. One that waits for its files runs
// at once: the lock keeps the handler away until the handle is there, and a suspended child
// whose parent ends before resuming it would stay for ever. An empty handle with error set
// when it cannot be created or resumed; nothing of it is left then.
UniqueHandle create_child(LauncherState& state, ChildLaunch& launch, bool waits, DWORD& error) {
    STARTUPINFOW startup = startup_with_own_standard_handles();
    UniqueProcessInformation created;
    const DWORD flags = NORMAL_PRIORITY_CLASS | (waits ? 0 : CREATE_SUSPENDED);
    if (!launch.job.create_process(launch.launch_path, launch.child_command_line, nullptr, nullptr,
                                   TRUE, flags, nullptr, nullptr, &startup, created.put())) {
        error = GetLastError();
        return UniqueHandle();
    }
    UniqueHandle child = created.take_process();
    UniqueHandle thread = created.take_thread();

    // The console handler gets a handle of its own, so that each thread waits on and closes
    // only what it owns, and the main thread can still read the exit code after a handler has
    // ended the child. Without the copy the run goes on unsupervised by the handler.
    UniqueHandle shared;
    if (!DuplicateHandle(GetCurrentProcess(), child.get(), GetCurrentProcess(), shared.put(), 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        shared.release(); // what a failed call leaves there is no handle
    }
    state.child_process.store(shared.release());
    // A child that cannot be resumed would be waited for forever.
    if (!waits && ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        error = GetLastError();
        withdraw_child(state, child.get());
        return UniqueHandle();
    }
    return child;
}

// Lets the waiting child go on, or ends it when that fails: it would wait for ever.
LaunchError release_waiting_child(LauncherState& state, ChildLaunch& launch) {
    if (!SetEvent(launch.unpacked_event.get())) {
        const DWORD error = GetLastError();
        withdraw_child(state, launch.waiting_child.get());
        return launch_error(LaunchErrorKind::child_launch_failed, error);
    }
    state.child_waiting.store(false);
    launch.unpacked_event.reset();
    return {};
}

} // namespace

void create_child_while_unpacking(LauncherState& state, ChildLaunch& launch) {
    find_launch_path(launch);
    // A line that might not fit is left to launch_child, which aborts after the unpacking.
    if (!child_command_line_surely_fits(launch.launch_path)) {
        return;
    }
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    launch.unpacked_event.reset(CreateEventW(&inherited, TRUE, FALSE, nullptr));
    if (!launch.unpacked_event) {
        return; // the child is made after the unpacking
    }
    wchar_t value[decimal_text_capacity];
    write_decimal(reinterpret_cast<std::uintptr_t>(launch.unpacked_event.get()), value);
    build_child_command_line(launch.child_command_line, launch.launch_path);
    if (!set_environment_value(unpacked_signal_variable, value) ||
        !try_begin_child_creation(state.stop)) {
        set_environment_value(unpacked_signal_variable, nullptr);
        launch.unpacked_event.reset();
        return;
    }
    // Set before the handle is published: a cleanup from then on finds a child that waits.
    state.child_waiting.store(true);
    DWORD error = 0;
    launch.waiting_child = create_child(state, launch, true, error);
    if (!launch.waiting_child) {
        // Made again after the unpacking, which then reports a failure as usual.
        state.child_waiting.store(false);
        launch.unpacked_event.reset();
    }
    end_child_creation(state.stop);
    set_environment_value(unpacked_signal_variable, nullptr);
}

void end_waiting_child(LauncherState& state) {
    if (state.child_waiting.load()) {
        if (const UniqueHandle child = take_shared_handle(state.child_process)) {
            TerminateProcess(child.get(), 0);
        }
    }
}

LaunchError launch_child(LauncherState& state, ChildLaunch& launch, int& child_exit_code) {
    UniqueHandle child;

    // A console event from here on either stops this thread before anything is created or
    // started, or waits until the child runs with its handle published. A child is resumed, or
    // let go, only once the handle is where the handler finds it.
    if (launch.waiting_child) {
        begin_child_start(state.stop);
        // The lock stays held, as the process ends with the report: the handler must not
        // remove the directory under a child that has been let go.
        if (const LaunchError error = release_waiting_child(state, launch)) {
            return error;
        }
        child = std::move(launch.waiting_child);
        end_child_start(state.stop);
    } else {
        find_launch_path(launch);
        build_child_command_line(launch.child_command_line, launch.launch_path);
        begin_child_start(state.stop);
        DWORD error = 0;
        child = create_child(state, launch, false, error);
        if (!child) {
            return launch_error(LaunchErrorKind::child_launch_failed, error);
        }
        end_child_start(state.stop);
    }

    WaitForSingleObject(child.get(), INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(child.get(), &exit_code)) {
        exit_code = 1;
    }
    // Instances that the application started of itself run on past the parent's end.
    launch.job.let_go();
    child.reset();
    take_shared_handle(state.child_process).reset();
    // Instances that the application started may still hold the directory; the last of them
    // removes it. After a console event the run ends whoever holds it, as the handler's own
    // cleanup does, and this thread's return, which ends the process, waits for that removal.
    // Otherwise a tree of many files goes to a cleaner, and the exit code goes to the caller
    // without waiting for the deletion.
    if (state.stop.requested.load()) {
        cleanup_run(state);
    } else {
        cleanup_run_unless_held(state, run_directory_held,
                                launch.files_unpacked >= files_before_cleaner ? start_cleaner
                                                                              : nullptr);
    }
    child_exit_code = static_cast<int>(exit_code);
    return {};
}
