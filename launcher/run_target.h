#pragma once
// The run directory that the built target template names. Every role that needs a run's
// directory (the parent, the child, the cleaner) gets it here, so that none can name a
// directory that the others could not.

#include "platform/launch_error.h"

#include <cstddef>

// Room for the template of a cache's private per-run siblings, the terminating NUL included.
constexpr std::size_t sibling_template_capacity = 4096;

// Where a cache's sibling template is made; owned by whoever asks for the per-run template.
struct PerRunTemplate {
    wchar_t sibling[sibling_template_capacity];
};

// The per-run template of this executable: the one it was built with (which lives as long as
// the process), or for a cache the template of the cache's private per-run siblings, made in
// per_run (and living as long as it). nullptr when the latter does not fit, which the build
// tool's length limit on templates rules out.
const wchar_t* per_run_target_template(PerRunTemplate& per_run);

// Whether this executable was built with a cache template.
bool builds_a_cache();

// Expands target_template into target_dir (target_dir_capacity units) from the run identity
// values in the environment; a failure when the result does not name its drive or share.
LaunchError expand_target_dir(wchar_t* target_dir, const wchar_t* target_template);

// Whether path's last folder name has the form of the per-run template's last folder name:
// a directory that a run of this executable could have made.
bool is_per_run_directory(const wchar_t* path);
