#include "launcher/application_library.h"

#include "platform/unique_handle.h"

#include <windows.h>

#include <tlhelp32.h>

namespace {

// App Control for Business (WDAC) refusing an image; not in MinGW's headers.
constexpr DWORD error_system_integrity_policy_violation = 4551;

// Only this thread, counted among the system's threads; false when they cannot be listed.
bool only_thread_of_process() {
    UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) {
        return false;
    }
    const DWORD own_process = GetCurrentProcessId();
    const DWORD own_thread = GetCurrentThreadId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL found = Thread32First(snapshot.get(), &entry); found;
         found = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == own_process && entry.th32ThreadID != own_thread) {
            return false;
        }
    }
    return true;
}

} // namespace

LaunchError run_application(const wchar_t* target_dir, const wchar_t* library_path,
                            UniqueModule& library, int& exit_code) {
    AddDllDirectory(target_dir);
    library.reset(LoadLibraryExW(library_path, nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                     LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!library) {
        // A policy that keeps programs from running in the folder (Software Restriction
        // Policies, AppLocker, App Control) has a way around it: another folder.
        const DWORD code = GetLastError();
        return code == ERROR_ACCESS_DISABLED_BY_POLICY ||
                       code == error_system_integrity_policy_violation
                   ? launch_error(LaunchErrorKind::folder_blocked, code, target_dir)
                   : launch_error(LaunchErrorKind::library_load_failed, code);
    }
    const auto run_code = reinterpret_cast<RunCodeFunction>(
        reinterpret_cast<void*>(GetProcAddress(library.get(), "run_code")));
    if (run_code == nullptr) {
        return launch_error(LaunchErrorKind::entry_point_missing);
    }
    exit_code = run_code(__argc, __wargv, library_path);
    return {};
}

bool unload_application(UniqueModule& library) {
    if (!library) {
        return false;
    }
    if (!only_thread_of_process()) {
        library.release();
        return false;
    }
    library.reset();
    return true;
}
