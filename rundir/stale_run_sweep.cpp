#include "rundir/stale_run_sweep.h"

#include "common/launcher_state.h"
#include "platform/remove_tree.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

// A sweep looks at this many candidates; the rest wait for the next run.
constexpr std::size_t candidate_capacity = 64;
// Younger directories may be in the moment between being made and being held.
constexpr ULONGLONG minimum_age_100ns = 60ull * 10'000'000ull;

constexpr wchar_t run_prefix[] = L"onefile_";
// What a renamed candidate is called: "onefile_swept_" is no run's name (digits follow
// "onefile_" there), and one left by an abandoned sweep is removed by the next.
constexpr wchar_t swept_prefix[] = L"onefile_swept_";

// Only the sweep's thread touches these.
wchar_t folder[target_dir_capacity];
wchar_t own_name[MAX_PATH];
wchar_t candidates[candidate_capacity][MAX_PATH];
std::size_t candidate_count;
wchar_t from_path[target_dir_capacity + MAX_PATH];
wchar_t to_path[target_dir_capacity + MAX_PATH];

bool all_of(const wchar_t* text, std::size_t count, bool (*accepted)(wchar_t)) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!accepted(text[i])) {
            return false;
        }
    }
    return true;
}

bool is_digit(wchar_t unit) {
    return unit >= L'0' && unit <= L'9';
}

bool is_base64url(wchar_t unit) {
    return is_digit(unit) || (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z') ||
           unit == L'-' || unit == L'_';
}

// "onefile_swept_" then decimal digits, "_" and decimal digits.
bool is_swept_name(const wchar_t* name) {
    const std::size_t prefix = std::wcslen(swept_prefix);
    if (std::wcsncmp(name, swept_prefix, prefix) != 0) {
        return false;
    }
    const wchar_t* rest = name + prefix;
    const wchar_t* separator = std::wcschr(rest, L'_');
    if (separator == nullptr || separator == rest || separator[1] == L'\0') {
        return false;
    }
    return all_of(rest, static_cast<std::size_t>(separator - rest), is_digit) &&
           all_of(separator + 1, std::wcslen(separator + 1), is_digit);
}

ULONGLONG as_number(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool old_enough(const WIN32_FIND_DATAW& found, ULONGLONG now) {
    ULONGLONG newest = as_number(found.ftCreationTime);
    if (as_number(found.ftLastWriteTime) > newest) {
        newest = as_number(found.ftLastWriteTime);
    }
    return newest < now && now - newest >= minimum_age_100ns;
}

bool join(wchar_t (&path)[target_dir_capacity + MAX_PATH], const wchar_t* name) {
    const int written =
        std::swprintf(path, sizeof path / sizeof path[0], L"%ls\\%ls", folder, name);
    return written > 0;
}

// Collects what to look at, so that no rename happens while the folder is being listed.
void collect_candidates() {
    if (!join(from_path, L"onefile_*")) {
        return;
    }
    WIN32_FIND_DATAW found;
    UniqueFindHandle search(FindFirstFileExW(from_path, FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr,
                                             FIND_FIRST_EX_LARGE_FETCH));
    if (!search) {
        return;
    }
    FILETIME now_time;
    GetSystemTimeAsFileTime(&now_time);
    const ULONGLONG now = as_number(now_time);
    do {
        const DWORD attributes = found.dwFileAttributes;
        const bool plain_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                     (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        const bool candidate =
            plain_directory && old_enough(found, now) &&
            std::wcscmp(found.cFileName, own_name) != 0 &&
            (is_run_directory_name(found.cFileName) || is_swept_name(found.cFileName));
        if (candidate) {
            std::wmemcpy(candidates[candidate_count], found.cFileName, MAX_PATH);
            ++candidate_count;
        }
    } while (candidate_count < candidate_capacity && FindNextFileW(search.get(), &found));
}

wchar_t thread_target_dir[target_dir_capacity];

DWORD WINAPI sweep_thread(void*) {
    sweep_stale_runs(thread_target_dir);
    return 0;
}

// The sweep's own walk, apart from the cleanup's: the two may run at the same time. On the
// sweep's stack, so that nothing of it is torn down at the process's exit while the thread
// still works in it.
void remove_swept(const wchar_t* path) {
    RemovalWalk walk;
    remove_directory_tree(path, walk);
}

} // namespace

void sweep_stale_runs(const wchar_t* target_dir) {
    const wchar_t* leaf = std::wcsrchr(target_dir, L'\\');
    if (leaf == nullptr || static_cast<std::size_t>(leaf - target_dir) >= target_dir_capacity ||
        std::wcslen(leaf + 1) >= MAX_PATH) {
        return;
    }
    std::wmemcpy(folder, target_dir, static_cast<std::size_t>(leaf - target_dir));
    folder[leaf - target_dir] = L'\0';
    std::wcscpy(own_name, leaf + 1);
    candidate_count = 0;
    collect_candidates();
    for (std::size_t i = 0; i < candidate_count; ++i) {
        wchar_t swept[MAX_PATH];
        if (is_swept_name(candidates[i])) {
            std::wmemcpy(swept, candidates[i], MAX_PATH);
        } else {
            std::swprintf(swept, MAX_PATH, L"%ls%lu_%zu", swept_prefix,
                          static_cast<unsigned long>(GetCurrentProcessId()), i);
            // Fails for a directory that a live run holds; that one is left alone.
            if (!join(from_path, candidates[i]) || !join(to_path, swept) ||
                !MoveFileExW(from_path, to_path, 0)) {
                continue;
            }
        }
        if (join(to_path, swept)) {
            remove_swept(to_path);
        }
    }
}

bool is_run_directory_name(const wchar_t* name) {
    const std::size_t prefix = std::wcslen(run_prefix);
    if (std::wcsncmp(name, run_prefix, prefix) != 0) {
        return false;
    }
    const wchar_t* pid = name + prefix;
    std::size_t pid_length = 0;
    while (is_digit(pid[pid_length])) {
        ++pid_length;
    }
    const wchar_t* time_us = pid + pid_length;
    if (pid_length == 0 || time_us[0] != L'_' || !all_of(time_us + 1, 6, is_digit)) {
        return false;
    }
    const wchar_t* random = time_us + 7;
    return random[0] == L'_' && std::wcslen(random + 1) == 11 &&
           all_of(random + 1, 11, is_base64url);
}

void start_stale_run_sweep(const wchar_t* target_dir) {
    if (wcsnlen(target_dir, target_dir_capacity) == target_dir_capacity) {
        return;
    }
    std::wcscpy(thread_target_dir, target_dir);
    // The thread runs on alone; its handle is not needed.
    UniqueHandle thread(CreateThread(nullptr, 0, sweep_thread, nullptr, 0, nullptr));
}
