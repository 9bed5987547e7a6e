#pragma once
// Why a launch cannot go on. The layers below launcher/ return it, with the system's code and
// what the report names; launcher_main alone turns it into the report and the exit code.

#include <windows.h>

enum class LaunchErrorKind {
    none,
    payload_missing,        // the payload's magic is wrong
    payload_damaged,        // the payload does not decode, or its index or names are bad
    memory,                 // an allocation failed
    unpack_failed,          // a system call failed while the run directory was made or written
    open_for_writing,       // a file could not be made; subject is its path
    folder_not_made,        // a folder on the way to the run directory could not be made;
                            // subject is its path
    template_unexpandable,  // a path template could not be expanded; subject is the template
    capacity,               // a fixed buffer is too small for what the payload or system holds
    run_identity_malformed, // an inherited run identity value is not of its form
    signal_handler,         // the console handler could not be registered
    child_launch_failed,    // the child could not be created or let go
    run_directory_unproven, // the child's run directory is not its parent's
    library_load_failed,    // the application's library could not be loaded
    entry_point_missing,    // the library has no run_code
    made_to_wait,           // a child whose parent has gone: ends silently
};

struct [[nodiscard]] LaunchError {
    LaunchErrorKind kind = LaunchErrorKind::none;
    // GetLastError() taken right after the failing call, where one failed.
    DWORD system_code = 0;
    // The path or template that the report names: storage that outlives the report.
    const wchar_t* subject = nullptr;

    explicit operator bool() const { return kind != LaunchErrorKind::none; }
};

inline LaunchError launch_error(LaunchErrorKind kind, DWORD system_code = 0,
                                const wchar_t* subject = nullptr) {
    return LaunchError{kind, system_code, subject};
}
