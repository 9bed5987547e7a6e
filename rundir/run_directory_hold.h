#pragma once
// A run directory in use is held open: a handle without delete sharing, kept for as long as the
// process uses the directory. The system releases it when the process ends, however it ends, so
// a directory that nobody holds belongs to no live run (see stale_run_sweep.h).

#include <windows.h>

// Opens directory for holding; INVALID_HANDLE_VALUE with GetLastError when it cannot.
HANDLE hold_run_directory(const wchar_t* directory);
