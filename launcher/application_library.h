#pragma once
// The child role's loading of the application's main library, which runs in this process.

#include "platform/launch_error.h"
#include "platform/unique_handle.h"

#include <windows.h>

// Loads the library at library_path, the first record's, with target_dir searched for what it
// needs, into library, and sets exit_code to what its run_code returns. Once run_code has run,
// the caller lets go of library only by unload_application or release(): threads of the
// application may still run its code.
LaunchError run_application(const wchar_t* target_dir, const wchar_t* library_path,
                            UniqueModule& library, int& exit_code);

// Child role, once run_code has returned: unloads the application's library, so that its file
// can go with the run directory (a mapped image cannot be deleted). Only when no other thread
// is left that could still run its code; otherwise it stays loaded until the process ends
// (library lets go of it unfreed), and the result is false.
bool unload_application(UniqueModule& library);

// The application library's entry.
using RunCodeFunction = int (*)(int argc, wchar_t** argv, const wchar_t* library_path);
