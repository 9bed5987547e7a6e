#pragma once
// The launcher's two fatal exits. Both end the process with exit code 2.

#include <windows.h>

// Writes message and a line feed to standard output and exits with code 2.
[[noreturn]] void fatal_error(const char* message);

// Writes "message ([Error code] system text)" to standard error and exits with code 2.
// error_code is GetLastError() taken right after the failing call.
[[noreturn]] void fatal_system_error(const char* message, DWORD error_code);
