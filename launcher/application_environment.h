#pragma once
// The variables that the build gave the application (--env, the image's environment section,
// common/image_sections.h), set in this process before the application's library is loaded, so
// that the application and every program it starts (the --run program included) inherit them.

#include "platform/launch_error.h"

// Sets every variable of the environment section, in its order, each value with {RUN_DIR}
// written as run_dir (the folder that holds the application's files) and the target template's
// variables expanded as a template's are. Nothing when the image has no such section, as in an
// image built without --env. payload_damaged for a section not of its form; an expansion's own
// failure, naming the value, for a value that cannot be expanded.
LaunchError set_application_environment(const wchar_t* run_dir);
