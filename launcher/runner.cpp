/*
 * Makes the run directory searchable, then loads the application's library and calls into it;
 * target_dir and first_file_path must be set before.
 */
#include "launcher/runner.h"

#include "common/launcher_state.h"
#include "platform/fatal.h"

#include <windows.h>

int run_application() {
    // Has to precede the load: LOAD_LIBRARY_SEARCH_USER_DIRS covers only directories added by
    // then, and these flags leave PATH and the current directory out.
    AddDllDirectory(launcher_state.target_dir);
    const HMODULE library =
        LoadLibraryExW(launcher_state.first_file_path, nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                           LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) {
        fatal_system_error("Error, load DLL.", GetLastError());
    }
    const auto run_code = reinterpret_cast<RunCodeFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, "run_code")));
    if (run_code == nullptr) {
        fatal_error("Error, DLL entry point not found.");
    }
    // The library stays loaded: the application runs in this process until it ends.
    return run_code(__argc, __wargv, launcher_state.first_file_path);
}
