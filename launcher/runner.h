#pragma once
// The in-process runner of the child role: the application's main library runs in this process.

// Child role: loads the first record's library and returns what its run_code returns.
int run_application();

// The application library's entry.
using RunCodeFunction = int (*)(int argc, wchar_t** argv, const wchar_t* library_path);
