#include "platform/run_stop.h"

#include "common/launcher_state.h"

#include <windows.h>

namespace {

// Called with the lock held. The thread keeps no file open at this point; the handler removes
// the directory and lets the process end, which ends this thread too.
[[noreturn]] void stop_main_thread() {
    LauncherState& state = launcher_state;
    state.main_thread_working = false;
    WakeAllConditionVariable(&state.main_thread_settled);
    ReleaseSRWLockExclusive(&state.run_stop_lock);
    for (;;) {
        Sleep(INFINITE);
    }
}

} // namespace

void begin_stoppable_run() {
    AcquireSRWLockExclusive(&launcher_state.run_stop_lock);
    launcher_state.main_thread_working = true;
    ReleaseSRWLockExclusive(&launcher_state.run_stop_lock);
}

void stop_here_if_requested() {
    if (launcher_state.stop_requested.load()) {
        AcquireSRWLockExclusive(&launcher_state.run_stop_lock);
        stop_main_thread();
    }
}

void begin_child_start() {
    AcquireSRWLockExclusive(&launcher_state.run_stop_lock);
    if (launcher_state.stop_requested.load()) {
        stop_main_thread();
    }
}

bool try_begin_child_creation() {
    AcquireSRWLockExclusive(&launcher_state.run_stop_lock);
    if (launcher_state.stop_requested.load()) {
        ReleaseSRWLockExclusive(&launcher_state.run_stop_lock);
        return false;
    }
    return true;
}

void end_child_creation() {
    ReleaseSRWLockExclusive(&launcher_state.run_stop_lock);
}

void end_child_start() {
    launcher_state.main_thread_working = false;
    WakeAllConditionVariable(&launcher_state.main_thread_settled);
    ReleaseSRWLockExclusive(&launcher_state.run_stop_lock);
}

void request_stop_and_wait() {
    LauncherState& state = launcher_state;
    state.stop_requested.store(true);
    AcquireSRWLockExclusive(&state.run_stop_lock);
    while (state.main_thread_working) {
        SleepConditionVariableSRW(&state.main_thread_settled, &state.run_stop_lock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&state.run_stop_lock);
}
