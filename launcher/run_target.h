#pragma once
// The run directory that the built-in target template names. Every role that needs a run's
// directory (the parent, the child, the cleaner) gets it here, so that none can name a
// directory that the others could not.

#include "platform/launch_error.h"

// The built-in template, for the report of a failed expansion.
extern const wchar_t target_template[];

// Expands the target template into target_dir (target_dir_capacity units) from the run
// identity values in the environment; a failure when the result does not name its drive or
// share.
LaunchError expand_target_dir(wchar_t* target_dir);
