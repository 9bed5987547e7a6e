/*
 * The working thread and the console handler's thread meet here over one lock. The handler sets
 * requested and sleeps until main_thread_working is false, which the other thread brings about by
 * parking for good or by ending the child's start.
 */
#include "platform/run_stop.h"

#include <windows.h>

namespace {

// Called with the lock held. The thread keeps no file open at this point; the handler removes
// the directory and lets the process end, which ends this thread too.
[[noreturn]] void stop_main_thread(RunStop& stop) {
    // Cleared under the lock, so the handler cannot miss the wake between testing the flag and
    // going to sleep.
    stop.main_thread_working = false;
    WakeAllConditionVariable(&stop.main_thread_settled);
    ReleaseSRWLockExclusive(&stop.lock);
    for (;;) {
        Sleep(INFINITE);
    }
}

} // namespace

void begin_stoppable_run(RunStop& stop) {
    AcquireSRWLockExclusive(&stop.lock);
    stop.main_thread_working = true;
    ReleaseSRWLockExclusive(&stop.lock);
}

void stop_here_if_requested(RunStop& stop) {
    if (stop.requested.load()) {
        AcquireSRWLockExclusive(&stop.lock);
        stop_main_thread(stop);
    }
}

void begin_child_start(RunStop& stop) {
    AcquireSRWLockExclusive(&stop.lock);
    if (stop.requested.load()) {
        stop_main_thread(stop);
    }
}

bool try_begin_child_creation(RunStop& stop) {
    AcquireSRWLockExclusive(&stop.lock);
    if (stop.requested.load()) {
        ReleaseSRWLockExclusive(&stop.lock);
        return false;
    }
    return true;
}

void end_child_creation(RunStop& stop) {
    ReleaseSRWLockExclusive(&stop.lock);
}

void end_child_start(RunStop& stop) {
    stop.main_thread_working = false;
    WakeAllConditionVariable(&stop.main_thread_settled);
    ReleaseSRWLockExclusive(&stop.lock);
}

void request_stop_and_wait(RunStop& stop) {
    // Stored before the lock is taken: if a child's creation holds the lock, the main thread's
    // next check already sees the request.
    stop.requested.store(true);
    AcquireSRWLockExclusive(&stop.lock);
    // The sleep gives up the lock, and the loop tests again because a condition variable can wake
    // without cause.
    while (stop.main_thread_working) {
        SleepConditionVariableSRW(&stop.main_thread_settled, &stop.lock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&stop.lock);
}
