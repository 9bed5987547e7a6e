#pragma once
// The launcher's process-wide state. Zero at process start, alive for the whole process; each
// field has one writer (see the comments), every other part only reads it.

#include <windows.h>

#include <atomic>
#include <cstddef>

enum class LauncherRole { parent, child };

// Capacities in UTF-16 units, the terminating NUL included.
constexpr std::size_t target_dir_capacity = 4096;
constexpr std::size_t first_file_path_capacity = 4096;
constexpr std::size_t launch_path_capacity = 4096;
constexpr std::size_t child_command_line_capacity = 32768;

struct LauncherState {
    // Written once by the main sequence from detect_child_role.
    LauncherRole role;
    // Written by the target template expansion; read by the unpacker, the runner and the
    // cleanup.
    wchar_t target_dir[target_dir_capacity];
    // Set by the payload reader when decoding starts; read by the console handler's thread.
    std::atomic<bool> cleanup_armed;
    // Written by the unpacker for the first record; read by the runner.
    wchar_t first_file_path[first_file_path_capacity];
    // Owned by the child launch.
    wchar_t launch_path[launch_path_capacity];
    wchar_t child_command_line[child_command_line_capacity];
    // The running child, or nullptr. Handed between the main thread and the console handler's
    // thread by exchange, so that exactly one of them waits on and closes it.
    std::atomic<HANDLE> child_process;
    // Set by the child launch, under run_stop_lock, while the child is one made during the
    // unpacking that still waits for its files: a cleanup then ends it at once, since it has
    // run nothing of the application.
    std::atomic<bool> child_waiting;

    // The ordered stop on a console event (platform/run_stop.h). run_stop_lock guards
    // main_thread_working and the decision whether the child is started; it is never held
    // while the child runs.
    SRWLOCK run_stop_lock;
    // Set by the console handler's thread. Read by the main thread at its safe points: between
    // records and chunks, and under the lock before the child's start, which the handler's
    // wait for main_thread_working then follows.
    std::atomic<bool> stop_requested;
    // Written by the main thread under the lock: true from before the console handler is
    // registered until the thread has stopped at a safe point or has started the child. The
    // handler waits on main_thread_settled while it is true.
    bool main_thread_working;
    CONDITION_VARIABLE main_thread_settled;
    // The process's hold on target_dir (rundir/run_directory_hold.h), or nullptr: taken by the
    // unpacker in the parent as soon as it has made the directory, and by the child when it
    // starts; the cleanup closes it before removing the directory.
    std::atomic<HANDLE> run_dir_hold;
};

extern LauncherState launcher_state;
