#include "launcher/cleanup.h"

#include "launcher/launcher_state.h"
#include "platform/remove_tree.h"
#include "platform/run_stop.h"
#include "platform/unique_handle.h"

// The process's one state (launcher/launcher_state.cpp): the handler has no other way to it.
extern LauncherState launcher_state;

namespace {

constexpr DWORD child_grace_ms = 5000;
constexpr int deletion_retries = 20;
constexpr DWORD deletion_pause_ms = 100;

// A process that has just ended may still be seen holding the directory for a moment; what
// holds it after a few looks is another instance of the run.
constexpr int held_looks = 5;
constexpr DWORD held_look_pause_ms = 20;

bool held_for_good(const wchar_t* directory, HeldElsewhere held_elsewhere) {
    for (int look = 1;; ++look) {
        if (!held_elsewhere(directory)) {
            return false;
        }
        if (look == held_looks) {
            return true;
        }
        Sleep(held_look_pause_ms);
    }
}

bool directory_exists(const wchar_t* directory) {
    const DWORD attributes = GetFileAttributesW(directory);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

void cleanup_run(LauncherState& state) {
    cleanup_run_unless_held(state, nullptr);
}

void cleanup_run_unless_held(LauncherState& state, HeldElsewhere held_elsewhere,
                             RemovalHandover hand_over) {
    // Taking the handle out of the shared field makes it this caller's alone to wait on and
    // close; a later caller finds none.
    if (const UniqueHandle child = take_shared_handle(state.child_process)) {
        if (state.child_waiting.load()) {
            // Still waiting for its files: it holds the directory until it is gone.
            TerminateProcess(child.get(), 0);
            WaitForSingleObject(child.get(), child_grace_ms);
        } else if (WaitForSingleObject(child.get(), child_grace_ms) != WAIT_OBJECT_0) {
            TerminateProcess(child.get(), 0);
        }
    }
    if (!state.cleanup_armed) {
        return;
    }
    remove_run_directory(state, held_elsewhere, hand_over);
}

void remove_run_directory(LauncherState& state, HeldElsewhere held_elsewhere,
                          RemovalHandover hand_over) {
    // The run's own hold on its directory would keep the directory itself from going, and it
    // would count as another's.
    take_shared_handle(state.run_dir_hold).reset();

    AcquireSRWLockExclusive(&state.deletion_lock);
    // A directory still in use is left to the process that lets go of it last; retries would
    // only remove files from under it.
    const bool nobody_else_holds =
        held_elsewhere == nullptr || !held_for_good(state.target_dir, held_elsewhere);
    if (nobody_else_holds && (hand_over == nullptr || !hand_over(state.target_dir))) {
        // Tried again for as long as the directory is there, whatever the walk said: what
        // held it or an entry of it may let go a moment later (a process that has just ended
        // keeps its files until the system has closed its handles), and a directory that the
        // walk saw go may still be there while a deletion is pending.
        remove_directory_tree(state.target_dir, state.cleanup_walk, removal_helpers);
        for (int retry = 0; retry < deletion_retries && directory_exists(state.target_dir);
             ++retry) {
            Sleep(deletion_pause_ms);
            remove_directory_tree(state.target_dir, state.cleanup_walk, removal_helpers);
        }
    }
    ReleaseSRWLockExclusive(&state.deletion_lock);
}

BOOL WINAPI console_ctrl_handler(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The removal must not race with the main thread's writing, and the process must not
        // end while the main thread is halfway through creating the child.
        request_stop_and_wait(launcher_state.stop);
        cleanup_run(launcher_state);
        break;
    default:
        break;
    }
    // The next handler, normally the system's default one, still ends the process.
    return FALSE;
}
