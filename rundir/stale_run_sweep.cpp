#include "rundir/stale_run_sweep.h"

#include "rundir/run_identity.h"
#include "rundir/target_dir.h"
#include "rundir/target_template.h"
#include "platform/relative_file.h"
#include "platform/remove_tree.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <utility>

namespace {

// A sweep looks at this many candidates; the rest wait for the next run.
constexpr std::size_t candidate_capacity = 64;
// Younger directories may be in the moment between being made and being held.
constexpr ULONGLONG minimum_age_100ns = 60ull * 10'000'000ull;

// What a renamed candidate is called: "onefile_swept_" is no run's name of the default form
// (digits follow "onefile_" there), and one left by an abandoned sweep is removed by the next.
constexpr wchar_t swept_prefix[] = L"onefile_swept_";

// Only the sweep's thread touches these.
wchar_t folder[target_dir_capacity];
wchar_t own_name[MAX_PATH];
// The last folder name of the template that names the runs' directories.
const wchar_t* name_form;
wchar_t candidates[candidate_capacity][MAX_PATH];
// The newest of each candidate's creation and last write.
ULONGLONG candidate_times[candidate_capacity];
std::size_t candidate_count;
alignas(FILE_FULL_DIR_INFO) unsigned char listed[directory_entry_room];

// A sweep's thread reserves room for its walk on its stack.
constexpr SIZE_T sweep_stack_size = sizeof(RemovalWalk) + 256 * 1024;

bool all_of(const wchar_t* text, std::size_t count, bool (*accepted)(wchar_t)) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!accepted(text[i])) {
            return false;
        }
    }
    return true;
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
    return all_of(rest, static_cast<std::size_t>(separator - rest), is_identity_digit) &&
           all_of(separator + 1, std::wcslen(separator + 1), is_identity_digit);
}

ULONGLONG as_number(const LARGE_INTEGER& time) {
    return static_cast<ULONGLONG>(time.QuadPart);
}

// Neither made nor written in the last minute, nor dated ahead of now.
bool old_enough(const LARGE_INTEGER& created, const LARGE_INTEGER& written, ULONGLONG now) {
    ULONGLONG newest = as_number(created);
    if (as_number(written) > newest) {
        newest = as_number(written);
    }
    return newest < now && now - newest >= minimum_age_100ns;
}

ULONGLONG now_100ns() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// Collects what to look at from the listing of the runs' folder, so that no rename happens while
// the folder is being listed.
void collect_candidates(HANDLE temp) {
    const ULONGLONG now = now_100ns();
    const auto& found = *reinterpret_cast<const FILE_FULL_DIR_INFO*>(listed);
    while (candidate_count < candidate_capacity && next_directory_entry(temp, listed)) {
        const std::size_t length = found.FileNameLength / sizeof(wchar_t);
        if (length >= MAX_PATH) {
            continue;
        }
        wchar_t* const name = candidates[candidate_count];
        std::wmemcpy(name, found.FileName, length);
        name[length] = L'\0';
        const DWORD attributes = found.FileAttributes;
        const bool plain_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                     (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        if (plain_directory && old_enough(found.CreationTime, found.LastWriteTime, now) &&
            std::wcscmp(name, own_name) != 0 &&
            (matches_name_form(name, name_form) || is_swept_name(name))) {
            const ULONGLONG created = as_number(found.CreationTime);
            const ULONGLONG written = as_number(found.LastWriteTime);
            candidate_times[candidate_count++] = created > written ? created : written;
        }
    }
}

// Whether the directory that top is open on is still a minute old: something else may have
// taken the name since the listing.
bool still_old_enough(HANDLE top) {
    FILE_BASIC_INFO basic{};
    return GetFileInformationByHandleEx(top, FileBasicInfo, &basic, sizeof basic) &&
           old_enough(basic.CreationTime, basic.LastWriteTime, now_100ns());
}

// Takes one candidate: opens it inside the temp folder for removal, which fails while a live
// run holds it (and for a link, or anything not directly in the temp folder), renames it
// through that handle unless an abandoned sweep already did, and removes it through the same
// handle. Nothing of it is looked up by a path again.
void sweep_candidate(HANDLE temp, const wchar_t* name, std::size_t index, RemovalWalk& walk) {
    UniqueFileHandle top(open_top_for_removal(temp, name, walk));
    if (!top || !still_old_enough(top.get())) {
        return;
    }
    if (!is_swept_name(name)) {
        wchar_t swept[swept_name_capacity];
        make_swept_name(swept, index);
        if (!rename_relative(top.get(), temp, swept)) {
            return;
        }
    }
    remove_opened_tree(std::move(top), walk);
}

wchar_t thread_target_dir[target_dir_capacity];
const wchar_t* thread_name_form;
const wchar_t* thread_cache_form;

// Splits target_dir into folder and own_name; false when it does not fit.
bool take_target_dir(const wchar_t* target_dir) {
    const wchar_t* leaf = std::wcsrchr(target_dir, L'\\');
    if (leaf == nullptr || static_cast<std::size_t>(leaf - target_dir) >= target_dir_capacity ||
        std::wcslen(leaf + 1) >= MAX_PATH) {
        return false;
    }
    std::wmemcpy(folder, target_dir, static_cast<std::size_t>(leaf - target_dir));
    folder[leaf - target_dir] = L'\0';
    std::wcscpy(own_name, leaf + 1);
    return true;
}

UniqueFileHandle open_folder() {
    return UniqueFileHandle(CreateFileW(folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr));
}

DWORD WINAPI sweep_thread(void*) {
    sweep_stale_runs(thread_target_dir, thread_name_form);
    if (thread_cache_form != nullptr) {
        sweep_older_caches(thread_target_dir, thread_cache_form);
    }
    return 0;
}

void start_sweep_thread(const wchar_t* target_dir, const wchar_t* last_name,
                        const wchar_t* cache_name) {
    if (wcsnlen(target_dir, target_dir_capacity) == target_dir_capacity) {
        return;
    }
    std::wcscpy(thread_target_dir, target_dir);
    thread_name_form = last_name;
    thread_cache_form = cache_name;
    // The thread runs on alone; its handle is not needed.
    UniqueHandle thread(CreateThread(nullptr, sweep_stack_size, sweep_thread, nullptr,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
}

} // namespace

// The sweep's own walk, apart from the cleanup's: the two may run at the same time. On the
// sweep's stack, so that nothing of it is torn down at the process's exit while the thread
// still works in it.
void sweep_stale_runs(const wchar_t* target_dir) {
    sweep_stale_runs(target_dir, template_last_name(built_target_template()));
}

void sweep_stale_runs(const wchar_t* target_dir, const wchar_t* last_name) {
    name_form = last_name;
    if (!take_target_dir(target_dir)) {
        return;
    }
    // The runs' folder is opened once; every candidate is opened by its name inside it.
    const UniqueFileHandle temp = open_folder();
    if (!temp) {
        return;
    }
    candidate_count = 0;
    collect_candidates(temp.get());
    RemovalWalk walk;
    for (std::size_t i = 0; i < candidate_count; ++i) {
        sweep_candidate(temp.get(), candidates[i], i, walk);
    }
}

void make_swept_name(wchar_t (&name)[swept_name_capacity], std::size_t index) {
    std::swprintf(name, swept_name_capacity, L"%ls%lu_%zu", swept_prefix,
                  static_cast<unsigned long>(GetCurrentProcessId()), index);
}

bool is_run_directory_name(const wchar_t* name) {
    return matches_name_form(name, template_last_name(default_target_template));
}

void start_stale_run_sweep(const wchar_t* target_dir, const wchar_t* last_name) {
    start_sweep_thread(target_dir, last_name, nullptr);
}

void start_cache_sweep(const wchar_t* cache_dir, const wchar_t* sibling_name,
                       const wchar_t* cache_name) {
    start_sweep_thread(cache_dir, sibling_name, cache_name);
}

// Like the sweep of runs, but the newest of the candidates stays: the one that the previous
// version used, which a start of it (or a return to it) finds ready.
void sweep_older_caches(const wchar_t* cache_dir, const wchar_t* cache_name) {
    name_form = cache_name;
    if (!take_target_dir(cache_dir)) {
        return;
    }
    const UniqueFileHandle product = open_folder();
    if (!product) {
        return;
    }
    candidate_count = 0;
    collect_candidates(product.get());
    std::size_t newest = candidate_count;
    for (std::size_t i = 0; i < candidate_count; ++i) {
        if (!is_swept_name(candidates[i]) &&
            (newest == candidate_count || candidate_times[i] > candidate_times[newest])) {
            newest = i;
        }
    }
    RemovalWalk walk;
    for (std::size_t i = 0; i < candidate_count; ++i) {
        if (i != newest) {
            sweep_candidate(product.get(), candidates[i], i, walk);
        }
    }
}
