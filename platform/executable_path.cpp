#include "platform/executable_path.h"

#include "platform/path.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

namespace {

// One form of the path, computed once for the process by whichever thread asks first; the
// others wait for it. A computation that fails leaves the form to the next call.
struct PathCache {
    INIT_ONCE computed;
    bool resolved;
    wchar_t path[executable_path_capacity];
};

PathCache raw_path_cache{INIT_ONCE_STATIC_INIT, false, {}};
PathCache resolved_path_cache{INIT_ONCE_STATIC_INIT, true, {}};

using GetFinalPathNameByHandleFunction = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

LaunchError require_terminator(const wchar_t* path, std::size_t capacity) {
    if (std::wmemchr(path, L'\0', capacity) == nullptr) {
        return launch_error(LaunchErrorKind::capacity);
    }
    return {};
}

bool starts_with(const wchar_t* text, const wchar_t* prefix) {
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// The final path names a drive as \\?\C:\... and a network share as \\?\UNC\server\...; both
// lose their extended-length prefix so that they read as the module file name would. Other
// \\?\ forms (volume GUID paths) have no shorter spelling and keep it.
void remove_extended_prefix(wchar_t* path) {
    if (starts_with(path, L"\\\\?\\") && path[4] != L'\0' && path[5] == L':') {
        std::wmemmove(path, path + 4, std::wcslen(path + 4) + 1);
    }
    if (starts_with(path, L"\\\\?\\UNC\\")) {
        std::wmemmove(path, path + 6, std::wcslen(path + 6) + 1);
        path[0] = L'\\';
    }
}

// What the computation of one form is handed: the cache to fill, and where its error goes.
struct PathComputation {
    PathCache& cache;
    LaunchError& error;
};

// A failure returns FALSE, so that the next call tries again.
BOOL CALLBACK compute_path(PINIT_ONCE, PVOID parameter, PVOID*) {
    const PathComputation& computation = *static_cast<const PathComputation*>(parameter);
    PathCache& cache = computation.cache;
    GetModuleFileNameW(nullptr, cache.path, executable_path_capacity);
    computation.error = cache.resolved ? canonicalize_path(cache.path, executable_path_capacity)
                                       : require_terminator(cache.path, executable_path_capacity);
    return computation.error ? FALSE : TRUE;
}

} // namespace

LaunchError get_executable_path(bool resolved, const wchar_t*& path) {
    PathCache& cache = resolved ? resolved_path_cache : raw_path_cache;
    LaunchError error;
    PathComputation computation{cache, error};
    path = cache.path;
    if (!InitOnceExecuteOnce(&cache.computed, compute_path, &computation, nullptr) && !error) {
        // Only a failed computation makes the call fail; this is its error all the same.
        error = launch_error(LaunchErrorKind::capacity);
    }
    return error;
}

LaunchError canonicalize_path(wchar_t* path, std::size_t capacity) {
    if (const LaunchError error = require_terminator(path, capacity)) {
        return error;
    }
    UniqueFileHandle file(CreateFileW(path, 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
        // Looked up at run time: older systems lack it, and then the module file name stands.
        const HMODULE kernel32 = GetModuleHandleA("Kernel32.dll");
        const FARPROC found =
            kernel32 != nullptr ? GetProcAddress(kernel32, "GetFinalPathNameByHandleW") : nullptr;
        const auto get_final_path =
            reinterpret_cast<GetFinalPathNameByHandleFunction>(reinterpret_cast<void*>(found));
        DWORD length = 0;
        if (get_final_path != nullptr) {
            // A result of 0 leaves the buffer as the call left it; the steps below still apply.
            length = get_final_path(file.get(), path, static_cast<DWORD>(capacity),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        }
        file.reset();
        if (length > capacity - 1) {
            return launch_error(LaunchErrorKind::capacity);
        }
        remove_extended_prefix(path);
    }
    return shorten_directory_part(path, capacity);
}

LaunchError shorten_directory_part(wchar_t* path, std::size_t capacity) {
    wchar_t* const backslash = path_has_folder(path) ? path + path_folder_length(path) : nullptr;
    UniqueWideString leaf;
    if (backslash != nullptr) {
        *backslash = L'\0';
        leaf.reset(_wcsdup(backslash + 1));
        if (!leaf) {
            std::abort();
        }
    }
    const auto restore = [&] {
        if (backslash != nullptr) {
            *backslash = L'\\';
        }
    };

    const DWORD needed = GetShortPathNameW(path, nullptr, 0);
    if (needed == 0) {
        restore();
        return {};
    }
    UniqueWideString short_form(static_cast<wchar_t*>(std::malloc((needed + 1) * sizeof(wchar_t))));
    if (!short_form) {
        std::abort();
    }
    const DWORD length = GetShortPathNameW(path, short_form.get(), needed);
    if (length == 0) {
        // The directory went away after the size query: the path stays as it was given.
        restore();
        return {};
    }
    // A short form that grew since the size query, or one that does not fit.
    if (length > needed || length + 1 > capacity) {
        restore();
        return launch_error(LaunchErrorKind::capacity);
    }
    std::wmemcpy(path, short_form.get(), length + 1);
    if (backslash != nullptr) {
        const std::size_t leaf_length = std::wcslen(leaf.get());
        if (length + 1 + leaf_length + 1 > capacity) {
            return launch_error(LaunchErrorKind::capacity);
        }
        path[length] = L'\\';
        std::wmemcpy(path + length + 1, leaf.get(), leaf_length + 1);
    }
    return {};
}
