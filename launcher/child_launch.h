#pragma once
// Starts the own executable again as the child, waits for it and passes on its exit code.

#include "launcher/command_line.h"
#include "launcher/launcher_state.h"

#include "platform/launch_error.h"
#include "platform/run_job.h"
#include "platform/unique_handle.h"

#include <cstddef>

// Capacity of the own executable's path that the child is started from, in UTF-16 units, the
// terminating NUL included.
constexpr std::size_t launch_path_capacity = 4096;

// The parent's launch of its child, from the unpacking to the child's end: owned by the parent's
// run. The child made while the files are still being unpacked and the event it waits for are
// both empty when the child is made afterwards.
struct ChildLaunch {
    UniqueHandle waiting_child;
    UniqueHandle unpacked_event;
    // Holds the child from its start; a forced end of the parent ends the run with it.
    RunJob job;
    // The own executable's path, which the child is started from, once launch_path_known.
    bool launch_path_known = false;
    wchar_t launch_path[launch_path_capacity];
    wchar_t child_command_line[child_command_line_capacity];
    // How many files the parent's unpacking made; it decides who removes them at the end.
    std::size_t files_unpacked = 0;
};

// Parent role, while other threads unpack: makes the child, which waits until launch_child
// lets it go (launcher/unpacked_signal.h). Makes none once a stop has been asked for, and
// leaves it to launch_child when the child cannot be made now.
void create_child_while_unpacking(LauncherState& state, ChildLaunch& launch);

// Parent role, when the run fails before launch_child: ends a child that still waits for its
// files, which would otherwise find no parent to take its files from and be left to notice
// that alone.
void end_waiting_child(LauncherState& state);

// Sets child_exit_code to the child's exit code after the cleanup; a failure when the child
// cannot start. Lets a child made during the unpacking go on, or makes one.
LaunchError launch_child(LauncherState& state, ChildLaunch& launch, int& child_exit_code);
