#pragma once
// The making of the run directory and of the directories below it that the records' names
// need, each made once and then known.

#include "platform/launch_error.h"

#include <windows.h>

#include <atomic>
#include <cstddef>

constexpr std::size_t known_directories_capacity = 1024;

// Directories known to exist, in insertion order; the first entry is the user's profile
// directory. Entries are owned heap copies, freed by release_known_directories. Empty at the
// start: zero-initialised.
struct KnownDirectories {
    wchar_t* entries[known_directories_capacity];
    std::size_t count;
};

// Parent role: creates target_dir, new and private to the user, and holds it: the handle goes
// into hold.
LaunchError create_run_directory(const wchar_t* target_dir, std::atomic<HANDLE>& hold,
                                 KnownDirectories& known);

// Records directory, which exists, as known, when there is room.
LaunchError know_directory(KnownDirectories& known, const wchar_t* directory);

// Creates the missing ancestors of path (at most 4095 units), not path itself. Fails only when
// the profile directory, where walks up stop, cannot be found.
LaunchError create_parent_directories(KnownDirectories& known, const wchar_t* path);

// True when path is known to exist, exists or was created; false also when the profile
// directory cannot be found.
bool create_directory_cached(KnownDirectories& known, const wchar_t* path);

// Frees the entries; known is empty again.
void release_known_directories(KnownDirectories& known);
