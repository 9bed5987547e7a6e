#pragma once
// Role selection and the in-process runner of the child role.

// True when BRUVIK_ONEFILE_PARENT names a live process of this same executable file.
bool detect_child_role();

// Child role: loads the first record's library and returns what its run_code returns.
int run_application();

// The application library's entry.
using RunCodeFunction = int (*)(int argc, wchar_t** argv, const wchar_t* library_path);
