#pragma once
// The run's state that the console handler and the exit of a failed run must reach, and so the
// launcher's one process-wide state: the handler runs on a thread of the system's, with no
// argument of the run's. Zero at process start, alive for the whole process. Everything else
// of a run lives in the context of the step that uses it (launcher/parent_run.h,
// launcher/cached_start.h, launcher/child_run.h). The layers below launcher/ never see it:
// they are handed what they need (an UnpackTarget, a RunStop, a directory).

#include "payload/unpack_target.h"
#include "platform/remove_tree.h"
#include "platform/run_stop.h"
#include "rundir/target_dir.h"

#include <windows.h>

#include <atomic>

struct LauncherState {
    // Written by the target template expansion; read by the unpacker, the runner and the
    // cleanup.
    wchar_t target_dir[target_dir_capacity];
    // Set by the unpacking when decoding starts; read by the console handler's thread.
    std::atomic<bool> cleanup_armed;
    // The running child, or nullptr. Handed between the main thread and the console handler's
    // thread by exchange (take_shared_handle), so that exactly one of them waits on and closes
    // it.
    std::atomic<HANDLE> child_process;
    // Set by the child launch, under the stop's lock, while the child is one made during the
    // unpacking that still waits for its files: a cleanup then ends it at once, since it has
    // run nothing of the application.
    std::atomic<bool> child_waiting;

    // The ordered stop on a console event (platform/run_stop.h).
    RunStop stop;
    // The process's hold on target_dir (rundir/run_directory_hold.h), or nullptr: taken by the
    // unpacker in the parent as soon as it has made the directory, and by the child when it
    // starts; the cleanup closes it before removing the directory.
    std::atomic<HANDLE> run_dir_hold;
    // The removal of target_dir (launcher/cleanup.h). The main thread's cleanup and a console
    // handler's may overlap. A second caller waits on deletion_lock for the first deletion to end
    // rather than returning early: the caller that returns first lets the process end, which
    // would cut short a deletion still running on the other thread. cleanup_walk is the
    // removal's memory, used under the lock.
    SRWLOCK deletion_lock;
    RemovalWalk cleanup_walk;
};

// The state that the console handler reaches. launcher_main takes it once and hands it on;
// every other user gets it as a parameter.
LauncherState& console_reached_state();

// What the parent's unpacking takes of the run that state holds.
UnpackTarget unpack_target(LauncherState& state);
