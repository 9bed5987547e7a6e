#pragma once
// Starts the own executable again as the child, waits for it and passes on its exit code.

#include "launcher/launcher_state.h"

#include "platform/launch_error.h"
#include "platform/run_job.h"
#include "platform/unique_handle.h"

// A child made while the files are still being unpacked, and the event it waits for; both
// empty when the child is made afterwards. The run's, from the unpacking to the launch.
struct ChildLaunch {
    UniqueHandle waiting_child;
    UniqueHandle unpacked_event;
    // Holds the child from its start; a forced end of the parent ends the run with it.
    RunJob job;
};

// Parent role, while other threads unpack: makes the child, which waits until launch_child
// lets it go (launcher/unpacked_signal.h). Makes none once a stop has been asked for, and
// leaves it to launch_child when the child cannot be made now.
void create_child_while_unpacking(LauncherState& state, ChildLaunch& launch);

// Sets child_exit_code to the child's exit code after the cleanup; a failure when the child
// cannot start. Lets a child made during the unpacking go on, or makes one.
LaunchError launch_child(LauncherState& state, ChildLaunch& launch, int& child_exit_code);
