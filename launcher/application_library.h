#pragma once
// The child role's loading of the application's main library, which runs in this process.

#include "platform/launch_error.h"

#include <windows.h>

// Child role: loads the library at library_path, the first record's, with target_dir searched
// for what it needs, into library, and sets exit_code to what its run_code returns.
LaunchError run_application(const wchar_t* target_dir, const wchar_t* library_path,
                            HMODULE& library, int& exit_code);

// Child role, once run_code has returned: unloads the application's library, so that its file
// can go with the run directory (a mapped image cannot be deleted). Only when no other thread
// is left that could still run its code; otherwise it stays loaded until the process ends, and
// the result is false.
bool unload_application(HMODULE library);

// The application library's entry.
using RunCodeFunction = int (*)(int argc, wchar_t** argv, const wchar_t* library_path);
