#pragma once
// What the starts of a run share: the payload in the own image, the environment that a start
// by a user or another program sets up, and the unpacking of the payload into the run
// directory (used by the per-run parent and by a cache's first start).

#include "launcher/child_launch.h"
#include "launcher/launcher_state.h"

#include "payload/payload_reader.h"
#include "platform/launch_error.h"

#include <cstddef>

// The payload that the build tool added as a section of this executable, where the loader
// mapped it; one that fails the magic when there is none.
PayloadBytes locate_payload();

// Before anything else of a start by a user or another program: no inherited run identity value
// can name this run's directory, and BRUVIK_ONEFILE_PARENT names this process.
void prepare_parent_environment();

// What the application and any child inherit (BRUVIK_ONEFILE_DIRECTORY,
// BRUVIK_ORIGINAL_ARGV0), before a child can be made during the unpacking.
LaunchError export_hand_off(const wchar_t* argv0);

// Every record of payload below state.target_dir, in whichever form the payload has; the
// unpacking's contexts live only for this call. With child, the child is made while the files
// are still being written. files_unpacked is how many files were made.
LaunchError unpack_payload(LauncherState& state, PayloadBytes payload, ChildLaunch* child,
                           std::size_t& files_unpacked);
