#pragma once
// Removes the run directories that earlier runs of this launcher left in their folder: a run
// that was killed, crashed or ended by a fatal exit after unpacking had begun never removes its
// own.
//
// Which directories are stale is decided by something the system releases when a process dies:
// every live run holds its directory open without delete sharing (run_directory_hold.h), the
// parent from the moment it makes the directory and the child for as long as it lives. A held
// directory cannot be renamed, so the sweep renames each candidate to a name that no run can
// have and removes only what it renamed: a directory it could rename was held by nobody, and
// no run can take hold of it afterwards under its old name. The process id in a name is no
// sign (ids are reused), and age alone is none either; age only covers the moment between
// making a directory and taking hold of it, so a candidate must also be a minute old.

#include <windows.h>

#include <cstddef>

// Starts the sweep of target_dir's parent folder on a thread of its own and returns at once.
// Candidates are the directories there whose names have the form of last_name, the last folder
// name of the template that made target_dir (rundir/target_template.h), and nothing else: the
// folder may be one that other programs use too. The thread is never waited for: what it has
// not removed when the process ends is left for the next run. target_dir itself is never a
// candidate. last_name must live as long as the process.
void start_stale_run_sweep(const wchar_t* target_dir, const wchar_t* last_name);

// The sweep itself, on the calling thread; without last_name, for the template built into this
// executable.
void sweep_stale_runs(const wchar_t* target_dir, const wchar_t* last_name);
void sweep_stale_runs(const wchar_t* target_dir);

// The name that a directory taken for removal is renamed to first, the index-th of this
// process: no template's run has it, and a sweep takes it wherever a removal left it.
constexpr std::size_t swept_name_capacity = MAX_PATH;
void make_swept_name(wchar_t (&name)[swept_name_capacity], std::size_t index);

// True when name is what the default template gives a run directory: "onefile_", decimal
// digits, "_", six digits, "_" and eleven base64url characters.
bool is_run_directory_name(const wchar_t* name);

// For a cache directory (rundir/cache_directory.h): sweeps its folder for stale per-run siblings
// of the form of sibling_name, then for the cache directories of other payloads of the form of
// cache_name, the cache template's last folder name, of which the newest stays. cache_dir's own
// directory is never a candidate. Both forms must live as long as the process.
void start_cache_sweep(const wchar_t* cache_dir, const wchar_t* sibling_name,
                       const wchar_t* cache_name);

// The second half of that sweep, on the calling thread.
void sweep_older_caches(const wchar_t* cache_dir, const wchar_t* cache_name);
