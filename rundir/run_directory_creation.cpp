#include "rundir/run_directory_creation.h"

#include "common/payload_format.h"
#include "platform/user_only_security.h"
#include "rundir/run_directory_hold.h"
#include "rundir/template_expansion.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

void remember_directory(KnownDirectories& known, const wchar_t* path) {
    wchar_t* copy = _wcsdup(path);
    if (copy == nullptr) {
        std::abort();
    }
    known.entries[known.count++] = copy;
}

// The list's first entry is always the profile directory, where walks up stop.
LaunchError seed_known_directories(KnownDirectories& known) {
    if (known.count == 0) {
        wchar_t home[record_path_capacity];
        if (const LaunchError error = expand_template_path(home, L"{HOME}", record_path_capacity)) {
            return error;
        }
        remember_directory(known, home);
    }
    return {};
}

} // namespace

// The run's directory is made here, the user's alone, and it must be new: one of that name
// made beforehand by someone else would stay theirs, with whatever they put in it for the
// application to load. Its parents are made only when it cannot be made at once. The known
// directories are not consulted before that: their first entry, the profile directory, loads
// shell32, a large part of the unpacking of a run that needs no parents under Wine.
LaunchError create_run_directory(const wchar_t* target_dir, std::atomic<HANDLE>& hold_of_run,
                                 KnownDirectories& known) {
    UserOnlySecurity security;
    if (!make_user_only_security(security)) {
        return launch_error(LaunchErrorKind::unpack_failed, GetLastError());
    }
    BOOL created = CreateDirectoryW(target_dir, &security.attributes);
    if (!created && GetLastError() == ERROR_PATH_NOT_FOUND) {
        if (const LaunchError error = create_parent_directories(known, target_dir)) {
            return error;
        }
        created = CreateDirectoryW(target_dir, &security.attributes);
    }
    if (!created) {
        // One that exists is refused for what it may hold; one that cannot be made at all
        // points at its folder, which the user can move.
        const DWORD code = GetLastError();
        return code == ERROR_ALREADY_EXISTS
                   ? launch_error(LaunchErrorKind::unpack_failed, code)
                   : launch_error(LaunchErrorKind::folder_unusable, code, target_dir);
    }
    const HANDLE hold = hold_run_directory(target_dir);
    if (hold == INVALID_HANDLE_VALUE) {
        return launch_error(LaunchErrorKind::unpack_failed, GetLastError());
    }
    hold_of_run.store(hold);
    // Before any child can be made: it proves its directory against this hold.
    publish_run_directory_hold(hold);
    return {};
}

// One work buffer, cut at each backslash on the way up and restored on the way down, rather
// than a copy per level: a name of one-letter components nests hundreds of levels deep.
LaunchError create_parent_directories(KnownDirectories& known, const wchar_t* path) {
    wchar_t work[record_path_capacity];
    const std::size_t length = wcsnlen(path, record_path_capacity);
    if (length == record_path_capacity) {
        std::abort(); // every caller's path fits
    }
    if (const LaunchError error = seed_known_directories(known)) {
        return error;
    }
    std::memcpy(work, path, (length + 1) * sizeof(wchar_t));

    std::size_t end = length;
    std::size_t failed_levels = 0;
    bool stopped_at_existing = false;
    for (;;) {
        // The unit at index 0 is never taken as a separator: "\name" has no parent to create.
        std::size_t cut = end;
        while (cut > 1 && work[cut - 1] != L'\\') {
            --cut;
        }
        if (cut <= 1) {
            break;
        }
        end = cut - 1;
        work[end] = 0;
        if (create_directory_cached(known, work)) {
            stopped_at_existing = true;
            break;
        }
        ++failed_levels;
    }

    for (std::size_t level = 0; level < failed_levels; ++level) {
        // work ends at the outermost failed level when the walk ran out of separators,
        // otherwise at the level that stopped it, one above.
        if (level > 0 || stopped_at_existing) {
            work[end] = L'\\';
            while (work[end] != 0) {
                ++end;
            }
        }
        create_directory_cached(known, work);
    }
    return {};
}

bool create_directory_cached(KnownDirectories& known, const wchar_t* path) {
    if (seed_known_directories(known)) {
        return false;
    }
    for (std::size_t i = 0; i < known.count; ++i) {
        if (std::wcscmp(known.entries[i], path) == 0) {
            return true;
        }
    }
    if (path[0] != 0 && path[1] == L':' && path[2] == 0) {
        return true;
    }
    if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    if (known.count < known_directories_capacity) {
        remember_directory(known, path);
    }
    return true;
}

void release_known_directories(KnownDirectories& known) {
    for (std::size_t i = 0; i < known.count; ++i) {
        std::free(known.entries[i]);
    }
    known.count = 0;
}

LaunchError know_directory(KnownDirectories& known, const wchar_t* directory) {
    if (const LaunchError error = seed_known_directories(known)) {
        return error;
    }
    if (known.count < known_directories_capacity) {
        remember_directory(known, directory);
    }
    return {};
}
