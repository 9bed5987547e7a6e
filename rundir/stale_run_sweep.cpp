#include "rundir/stale_run_sweep.h"

#include "rundir/run_identity.h"
#include "rundir/target_dir.h"
#include "rundir/target_template.h"
#include "platform/path.h"
#include "platform/relative_file.h"
#include "platform/remove_tree.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <new>
#include <utility>

namespace {

// A sweep looks at this many candidates; the rest wait for the next run.
constexpr std::size_t candidate_capacity = 64;
// Younger directories may be in the moment between being made and being held.
constexpr ULONGLONG minimum_age_100ns = 60ull * 10'000'000ull;

// What a renamed candidate is called: "onefile_swept_" is no run's name of the default form
// (digits follow "onefile_" there), and one left by an abandoned sweep is removed by the next.
constexpr wchar_t swept_prefix[] = L"onefile_swept_";

// Everything one sweep works with: which folder, which names, and what its listing found. A
// sweep on a thread of its own owns its job, which it gets as the thread's argument.
struct SweepJob {
    // The folder of the directory that the sweep was started for, and that directory's name,
    // which is never a candidate.
    wchar_t folder[target_dir_capacity];
    wchar_t own_name[MAX_PATH];
    // The last folder name of the template that names the runs' directories, and that of the
    // cache template when older caches go too; both live as long as the process.
    const wchar_t* run_form;
    const wchar_t* cache_form;
    wchar_t candidates[candidate_capacity][MAX_PATH];
    // The newest of each candidate's creation and last write.
    ULONGLONG candidate_times[candidate_capacity];
    std::size_t candidate_count;
    alignas(FILE_FULL_DIR_INFO) unsigned char listed[directory_entry_room];
};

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

// Collects what to look at from the listing of the folder, so that no rename happens while the
// folder is being listed: the plain directories a minute old whose names have name_form, or
// that an earlier removal renamed.
void collect_candidates(SweepJob& job, HANDLE folder, const wchar_t* name_form) {
    const ULONGLONG now = now_100ns();
    const auto& found = *reinterpret_cast<const FILE_FULL_DIR_INFO*>(job.listed);
    job.candidate_count = 0;
    while (job.candidate_count < candidate_capacity && next_directory_entry(folder, job.listed)) {
        const std::size_t length = found.FileNameLength / sizeof(wchar_t);
        if (length >= MAX_PATH) {
            continue;
        }
        wchar_t* const name = job.candidates[job.candidate_count];
        std::wmemcpy(name, found.FileName, length);
        name[length] = L'\0';
        if (is_plain_directory(found.FileAttributes) &&
            old_enough(found.CreationTime, found.LastWriteTime, now) &&
            std::wcscmp(name, job.own_name) != 0 &&
            (matches_name_form(name, name_form) || is_swept_name(name))) {
            const ULONGLONG created = as_number(found.CreationTime);
            const ULONGLONG written = as_number(found.LastWriteTime);
            job.candidate_times[job.candidate_count++] = created > written ? created : written;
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

// Takes one candidate: opens it inside the folder for removal, which fails while a live run
// holds it (and for a link, or anything not directly in the folder), renames it through that
// handle unless an abandoned sweep already did, and removes it through the same handle.
// Nothing of it is looked up by a path again.
void sweep_candidate(HANDLE folder, const wchar_t* name, std::size_t index, RemovalWalk& walk) {
    UniqueFileHandle top(open_top_for_removal(folder, name, walk));
    if (!top || !still_old_enough(top.get())) {
        return;
    }
    if (!is_swept_name(name)) {
        wchar_t swept[swept_name_capacity];
        make_swept_name(swept, index);
        if (!rename_relative(top.get(), folder, swept)) {
            return;
        }
    }
    remove_opened_tree(std::move(top), walk);
}

// The opening steps of every sweep: directory split into the job's folder and own name, false
// when it does not fit.
bool take_directory(SweepJob& job, const wchar_t* directory) {
    const std::size_t folder_length = path_folder_length(directory);
    const wchar_t* const leaf = path_leaf(directory);
    if (leaf == directory || folder_length >= target_dir_capacity ||
        std::wcslen(leaf) >= MAX_PATH) {
        return false;
    }
    std::wmemcpy(job.folder, directory, folder_length);
    job.folder[folder_length] = L'\0';
    std::wcscpy(job.own_name, leaf);
    return true;
}

// The folder is opened once; every candidate is opened by its name inside it.
UniqueFileHandle open_folder(const SweepJob& job) {
    return UniqueFileHandle(CreateFileW(job.folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr));
}

// The newest candidate that no removal has renamed yet; candidate_count when there is none.
std::size_t newest_candidate(const SweepJob& job) {
    std::size_t newest = job.candidate_count;
    for (std::size_t i = 0; i < job.candidate_count; ++i) {
        if (!is_swept_name(job.candidates[i]) &&
            (newest == job.candidate_count ||
             job.candidate_times[i] > job.candidate_times[newest])) {
            newest = i;
        }
    }
    return newest;
}

// Removes the candidates of name_form in the job's folder. Of caches the newest stays: the one
// that the previous version used, which a start of it (or a return to it) finds ready.
void sweep_folder(SweepJob& job, const wchar_t* name_form, bool newest_stays, RemovalWalk& walk) {
    const UniqueFileHandle folder = open_folder(job);
    if (!folder) {
        return;
    }
    collect_candidates(job, folder.get(), name_form);
    const std::size_t kept = newest_stays ? newest_candidate(job) : job.candidate_count;
    for (std::size_t i = 0; i < job.candidate_count; ++i) {
        if (i != kept) {
            sweep_candidate(folder.get(), job.candidates[i], i, walk);
        }
    }
}

// A job for directory, or none when it cannot be had: a sweep is never worth a failed run, and
// what it leaves the next run takes.
std::unique_ptr<SweepJob> make_job(const wchar_t* directory, const wchar_t* run_form,
                                   const wchar_t* cache_form) {
    std::unique_ptr<SweepJob> job(new (std::nothrow) SweepJob);
    if (!job || !take_directory(*job, directory)) {
        return nullptr;
    }
    job->run_form = run_form;
    job->cache_form = cache_form;
    job->candidate_count = 0;
    return job;
}

// The sweep's own walk, apart from the cleanup's: the two may run at the same time. On the
// sweep's stack, so that nothing of it is torn down at the process's exit while the thread
// still works in it; the job is on the heap, which the exit leaves alone, for the same reason.
void run_job(SweepJob& job) {
    RemovalWalk walk;
    if (job.run_form != nullptr) {
        sweep_folder(job, job.run_form, false, walk);
    }
    if (job.cache_form != nullptr) {
        sweep_folder(job, job.cache_form, true, walk);
    }
}

DWORD WINAPI sweep_thread(void* parameter) {
    const std::unique_ptr<SweepJob> job(static_cast<SweepJob*>(parameter));
    run_job(*job);
    return 0;
}

void start_sweep_thread(const wchar_t* directory, const wchar_t* run_form,
                        const wchar_t* cache_form) {
    if (wcsnlen(directory, target_dir_capacity) == target_dir_capacity) {
        return;
    }
    std::unique_ptr<SweepJob> job = make_job(directory, run_form, cache_form);
    if (!job) {
        return;
    }
    // The thread runs on alone; its handle is not needed. It owns the job once it exists.
    const UniqueHandle thread(CreateThread(nullptr, sweep_stack_size, sweep_thread, job.get(),
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (thread) {
        job.release();
    }
}

void sweep_now(const wchar_t* directory, const wchar_t* run_form, const wchar_t* cache_form) {
    const std::unique_ptr<SweepJob> job = make_job(directory, run_form, cache_form);
    if (job) {
        run_job(*job);
    }
}

} // namespace

void sweep_stale_runs(const wchar_t* target_dir) {
    sweep_stale_runs(target_dir, template_last_name(built_target_template()));
}

void sweep_stale_runs(const wchar_t* target_dir, const wchar_t* last_name) {
    sweep_now(target_dir, last_name, nullptr);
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

void sweep_older_caches(const wchar_t* cache_dir, const wchar_t* cache_name) {
    sweep_now(cache_dir, nullptr, cache_name);
}
