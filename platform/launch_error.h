#pragma once
// Why a launch cannot go on. The layers below launcher/ return it, with the system's code and
// what the report names; launcher_main alone turns it into the report and the exit code.

#include <windows.h>

#include <cstddef>
#include <cwchar>

enum class LaunchErrorKind {
    none,
    payload_missing,        // the payload's magic is wrong
    payload_damaged,        // the payload does not decode, or its index or names are bad
    memory,                 // an allocation failed
    unpack_failed,          // a system call failed while the run directory was made or written
    open_for_writing,       // a file could not be made; subject is its path
    folder_unusable,        // a folder on the way to the run directory or cache, or the run
                            // directory itself, could not be made; subject is its path
    folder_blocked,         // a policy keeps the library from loading; subject is its folder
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

// What a subject may hold, the terminating NUL included: a record's path (record_path_capacity)
// or a template, which the build tool keeps within the same bound.
constexpr std::size_t launch_error_subject_capacity = 4096;

// The error carries a copy of what it names, so that it outlives whatever the failing step
// worked in. A copy takes only the subject's own units.
struct [[nodiscard]] LaunchError {
    LaunchErrorKind kind = LaunchErrorKind::none;
    // GetLastError() taken right after the failing call, where one failed.
    DWORD system_code = 0;
    // The path or template that the report names; empty when it names none.
    wchar_t subject[launch_error_subject_capacity];

    LaunchError() { subject[0] = L'\0'; }
    LaunchError(LaunchErrorKind error_kind, DWORD code, const wchar_t* named)
        : kind(error_kind), system_code(code) {
        set_subject(named);
    }
    LaunchError(const LaunchError& other) : kind(other.kind), system_code(other.system_code) {
        set_subject(other.subject);
    }
    LaunchError& operator=(const LaunchError& other) {
        kind = other.kind;
        system_code = other.system_code;
        if (this != &other) {
            set_subject(other.subject);
        }
        return *this;
    }

    // Copies named, cut at the capacity (no caller names a longer one).
    void set_subject(const wchar_t* named) {
        std::size_t length = named == nullptr ? 0 : std::wcslen(named);
        if (length >= launch_error_subject_capacity) {
            length = launch_error_subject_capacity - 1;
        }
        if (length > 0) {
            std::wmemcpy(subject, named, length);
        }
        subject[length] = L'\0';
    }

    explicit operator bool() const { return kind != LaunchErrorKind::none; }
};

inline LaunchError launch_error(LaunchErrorKind kind, DWORD system_code = 0,
                                const wchar_t* subject = nullptr) {
    return LaunchError{kind, system_code, subject};
}
