#pragma once
// The launcher's one way out of a failed launch: the report of a LaunchError on its stream, and
// the exit code that goes with it.

#include "platform/launch_error.h"

#include <windows.h>

// Reports error as its kind is reported and ends the process: exit code 2 for most, an abort
// (exit code 3) for an expansion error, a buffer too small or a malformed run identity.
[[noreturn]] void end_with_report(const LaunchError& error);

// Writes message and a line feed to standard output and exits with code 2.
[[noreturn]] void fatal_error(const char* message);

// Writes "message ([Error code] system text)" to standard error and exits with code 2.
// error_code is GetLastError() taken right after the failing call.
[[noreturn]] void fatal_system_error(const char* message, DWORD error_code);

// Writes "message '<folder>'. ([Error code] system text) Set BRUVIK_ONEFILE_ROOT to a folder
// where programs may run." to standard error and exits with code 2: for a folder where the run
// cannot go on, with the way to another one.
[[noreturn]] void fatal_folder_error(const char* message, const wchar_t* folder, DWORD error_code);

// Writes "Error, couldn't runtime expand spec '<template>'." and a line feed to standard error
// and aborts.
[[noreturn]] void fatal_expand_error(const wchar_t* template_text);
