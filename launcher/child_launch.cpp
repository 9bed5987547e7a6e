#include "launcher/child_launch.h"

#include "launcher/command_line.h"

#include "common/launcher_state.h"
#include "platform/cleanup.h"
#include "platform/fatal.h"
#include "platform/process_start.h"
#include "platform/run_stop.h"
#include "platform/unique_handle.h"
#include "rundir/stale_run_sweep.h"

#include <cstdlib>
#include <cwchar>

int launch_child() {
    LauncherState& state = launcher_state;
    if (state.launch_path[0] == L'\0' &&
        GetModuleFileNameW(nullptr, state.launch_path, launch_path_capacity) == 0) {
        std::abort();
    }

    STARTUPINFOW startup = startup_with_own_standard_handles();

    build_child_command_line(state.launch_path);

    // A console event from here on either stops this thread before anything is created or
    // waits until the child runs with its handle published. The child is resumed only once the
    // handle is where the handler finds it.
    begin_child_start();
    UniqueProcessInformation created;
    if (!create_process_retrying(state.launch_path, state.child_command_line, nullptr, nullptr,
                                 TRUE, NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED, nullptr, nullptr,
                                 &startup, created.put())) {
        fatal_system_error("Error, couldn't launch child", GetLastError());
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
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const DWORD error = GetLastError();
        UniqueHandle withdrawn(state.child_process.exchange(nullptr));
        withdrawn.reset();
        TerminateProcess(child.get(), 0);
        fatal_system_error("Error, couldn't launch child", error);
    }
    thread.reset();
    end_child_start();

    // While the child runs, on a thread of its own that is never waited for.
    start_stale_run_sweep(state.target_dir);

    WaitForSingleObject(child.get(), INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(child.get(), &exit_code)) {
        exit_code = 1;
    }
    child.reset();
    UniqueHandle unclaimed(state.child_process.exchange(nullptr));
    unclaimed.reset();
    cleanup_run();
    return static_cast<int>(exit_code);
}
