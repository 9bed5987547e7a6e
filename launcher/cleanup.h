#pragma once
// End-of-run cleanup: waits for (or ends) the child and deletes the run directory.

#include <windows.h>

struct LauncherState;

// Whether a process other than this one still holds the run directory.
using HeldElsewhere = bool (*)(const wchar_t* directory);
// Hands the removal of the run directory to another process; false when it could not.
using RemovalHandover = bool (*)(const wchar_t* directory);

// Ends or waits for state's child, then removes state.target_dir as remove_run_directory does,
// once the unpacking has begun; the first removes it whoever else holds it.
void cleanup_run(LauncherState& state);
void cleanup_run_unless_held(LauncherState& state, HeldElsewhere held_elsewhere,
                             RemovalHandover hand_over = nullptr);

// Lets go of this process's hold on state.target_dir and removes the directory, with retries
// for about 2 s for files still open, unless held_elsewhere (when given) finds it still held.
// With hand_over, a directory that nothing else holds is first offered to it; it is removed here
// only when hand_over fails.
void remove_run_directory(LauncherState& state, HeldElsewhere held_elsewhere,
                          RemovalHandover hand_over = nullptr);

// Console control handler of the parent role, for the state that console_reached_state()
// returns: on interrupt, close, logoff and shutdown it stops the main thread (or lets it finish
// starting the child) and then cleans up; it always lets the next handler run.
BOOL WINAPI console_ctrl_handler(DWORD event);
