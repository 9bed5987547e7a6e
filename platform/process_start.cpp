/*
 * Starts processes through CreateProcessW, repeating a start only for the one error that is known
 * to pass. The loop keeps no state between calls except a process-wide count of the repeats.
 */
#include "platform/process_start.h"

#include <atomic>

namespace {

// Atomic because several threads may start processes at once.
std::atomic<long> retries{0};

} // namespace

BOOL create_process_retrying(const wchar_t* application_name, wchar_t* command_line,
                             SECURITY_ATTRIBUTES* process_attributes,
                             SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles,
                             DWORD creation_flags, void* environment,
                             const wchar_t* current_directory, STARTUPINFOW* startup_info,
                             PROCESS_INFORMATION* process_information) {
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(application_name, command_line, process_attributes, thread_attributes,
                           inherit_handles, creation_flags, environment, current_directory,
                           startup_info, process_information)) {
            return TRUE;
        }
        // Nothing may run between the failed call and the return: the caller reports
        // GetLastError() as that call's code.
        if (attempt == process_start_attempts || GetLastError() != ERROR_INTERNAL_ERROR) {
            return FALSE;
        }
        ++retries;
        Sleep(process_start_pause_ms);
    }
}

long process_start_retries() {
    return retries.load();
}

// STARTF_USESTDHANDLES makes the system read the three handle fields. They remain this process's
// own handles, so the caller must not close them on the structure's behalf.
STARTUPINFOW startup_with_own_standard_handles() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    return startup;
}
