#pragma once
// Removal of a directory tree by a walk of its own. The walk names every entry in the \\?\ form,
// so that any path the system allows can be removed, and it never follows a link: a link inside
// the tree is removed as a link, or it stays.

#include "platform/unique_handle.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The longest path that the system's wide functions take (32,767 units, \\?\ form), and its
// terminator.
constexpr std::size_t long_path_capacity = 32768;
// Each level of the walk adds a backslash and at least one unit to a path of at most
// long_path_capacity - 1 units: no walk gets deeper than this.
constexpr std::size_t walk_depth_capacity = long_path_capacity / 2;

// Helper threads for the removal of a tree of many files. Under Wine a deletion mostly waits
// for the system: two helpers removed a tree of 10,000 small files in about 0.6 of the time of
// one thread, on 15 processors and on 2 alike; a third or more did not pay.
constexpr unsigned removal_helpers = 2;
// The most helpers one walk can have.
constexpr unsigned removal_helper_capacity = 7;

struct RemovalWalk;
// What a helper thread is told: whose walk it helps, and which share of the files is its own.
struct RemovalHelper {
    const RemovalWalk* starter;
    unsigned share;
};

// What one walk works in (about 330 KB): the entry it is at, in the \\?\ form (entering a
// folder appends its name, leaving it cuts the name off again), and the open listing of each
// folder from the top down to the one being walked, a loop over these instead of a recursion,
// so that no depth of the tree can exhaust the stack. Two walks at the same time need one each.
struct RemovalWalk {
    wchar_t path[long_path_capacity];
    UniqueFindHandle listings[walk_depth_capacity];
    // The name by which the system knows the top of the walk (FILE_NAME_INFO), the length of
    // the top in path, and the name of the file about to go: a file is deleted only where the
    // walk expects it.
    alignas(FILE_NAME_INFO) unsigned char top_name[sizeof(FILE_NAME_INFO) +
                                                   long_path_capacity * sizeof(wchar_t)];
    bool top_named;
    std::size_t top_length;
    alignas(FILE_NAME_INFO) unsigned char file_name[sizeof(FILE_NAME_INFO) +
                                                    long_path_capacity * sizeof(wchar_t)];
    // Set once the system has refused a deletion with POSIX semantics: the walk then deletes
    // the classic way only.
    bool posix_deletion_refused;
    // Helper threads: how many the walk may start, once it has met many files or many bytes;
    // the files and their bytes met so far; and, while the tree is shared, into how many shares
    // its files fall and which one is this walk's.
    unsigned helpers_wanted;
    std::size_t files_met;
    std::uint64_t bytes_met;
    unsigned shares;
    unsigned share;
    RemovalHelper helpers[removal_helper_capacity];
    UniqueHandle helper_threads[removal_helper_capacity];
};

// Removes directory and everything in it, as far as it can: an entry that cannot be removed
// stays, with the folders that hold it, and everything else goes. Removes nothing when
// directory is empty, relative, a drive or share root (also one spelt with ".." components), or
// holds "*" or "?". A tree of many files is shared with up to helpers more threads (at most
// removal_helper_capacity), each with a walk of its own; all have ended when this returns.
void remove_directory_tree(const wchar_t* directory, RemovalWalk& walk, unsigned helpers = 0);
