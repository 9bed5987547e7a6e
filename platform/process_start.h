#pragma once
// Process start with a retry for Wine's sporadic start failure. Now and then a new process
// under Wine cannot map its shared user data page ("failed to map the shared user data", on a
// Wine without its preloader) and dies during start-up; CreateProcessW then fails with
// ERROR_INTERNAL_ERROR although nothing is wrong with the program or the parameters, and the
// same call made again a moment later succeeds.

#include <windows.h>

// Attempts, and the pause between two of them, for a start that fails with
// ERROR_INTERNAL_ERROR.
constexpr int process_start_attempts = 3;
constexpr DWORD process_start_pause_ms = 100;

// CreateProcessW with its own parameters and result. A start that fails with
// ERROR_INTERNAL_ERROR is made again after a pause, up to process_start_attempts in all; any
// other failure returns at once. On failure GetLastError() is the last failed call's code.
BOOL create_process_retrying(const wchar_t* application_name, wchar_t* command_line,
                             SECURITY_ATTRIBUTES* process_attributes,
                             SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles,
                             DWORD creation_flags, void* environment,
                             const wchar_t* current_directory, STARTUPINFOW* startup_info,
                             PROCESS_INFORMATION* process_information);

// Start-up information that hands this process's standard handles on to the new process (with
// inherit_handles TRUE).
STARTUPINFOW startup_with_own_standard_handles();

// How many failed starts this process has made again so far, in all threads.
long process_start_retries();
