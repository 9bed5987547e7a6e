#pragma once
// The cache directory of a template without per-run values: made once by a first start, used
// by every later one while it passes its check, and replaced only when no live run holds it.
//
// Every process that uses the directory holds it open without delete sharing, from before its
// check until it ends, so a directory that a live run uses can be neither renamed nor removed,
// and one that can be opened for removal is used by nobody. A first start unpacks into a
// private sibling of its own (the template's last name followed by "_run_" and per-run values,
// swept like any run's leftover), seals it and moves it into place in one rename, which never
// replaces anything: of several first starts at once exactly one puts its directory in place.

#include "common/payload_index.h"
#include "platform/launch_error.h"
#include "platform/remove_tree.h"
#include "platform/unique_handle.h"
#include "rundir/run_directory_creation.h"
#include "rundir/target_dir.h"

#include <windows.h>

// What the per-run sibling's template adds to the cache template.
constexpr wchar_t cache_sibling_suffix[] = L"_run_{PID}_{TIME_US}_{RANDOM}";

enum class CacheState {
    ready,   // held, checked and sealed for this payload: runs as it is
    missing, // there is nothing of its name
    damaged, // this user's, but unsealed, of another payload, altered, or open to others
    foreign, // another account's, a link, not a directory, or busy: never used nor touched
};

struct CacheDirectory {
    // The cache directory and this run's sibling, full paths.
    wchar_t path[target_dir_capacity];
    wchar_t sibling[target_dir_capacity];
    // The folder that holds both, open for listing and for renames inside it.
    UniqueFileHandle folder;
    // The cache directory once it is held (ready), or the sibling while a first start makes it.
    UniqueFileHandle top;
    // The folder that could not be made, which a failure of open_cache_folder names.
    wchar_t unmade_folder[target_dir_capacity];
};

// Opens the folder of cache.path, making it and its parents when they are missing; a folder
// that cannot be made is named by the failure (folder_unusable, in cache.unmade_folder).
LaunchError open_cache_folder(CacheDirectory& cache);

// Opens and holds cache.path and checks it: the directory that the system knows by the
// folder's name and its own (not a link that was followed), the user's, its seal the one of
// payload_id and its tree the one that index describes. cache.top holds it when ready; walk
// lends its buffers for the names.
CacheState open_cache_directory(CacheDirectory& cache, const wchar_t* payload_id,
                                const PayloadIndex& index, RemovalWalk& walk);

// Removes a damaged cache directory that no live run holds, by the removal walk, after a
// rename to a name that no run has; false when a run holds it or it does not go entirely.
bool replace_cache_directory(CacheDirectory& cache, RemovalWalk& walk);

// Makes cache.sibling, new and the user's alone, and opens it into cache.top for the unpacking
// below it (its cache_tree_name folder) and for the move into place.
LaunchError make_cache_sibling(CacheDirectory& cache);

// Once the unpacking below the sibling is complete and nothing of it is open any more: writes
// the seal and moves the sibling into cache.path, then holds it there as a later start would.
// placed is false when another start's directory took the place first: the sibling is then
// removed, and cache.top is closed.
LaunchError seal_and_place_cache(CacheDirectory& cache, const wchar_t* payload_id, bool& placed,
                                 RemovalWalk& walk);
