#pragma once
// Removal of a directory tree by a walk of its own. The walk names every entry in the \\?\ form,
// so that any path the system allows can be removed, and it never follows a link: a link inside
// the tree is removed as a link, or it stays.

#include "platform/unique_handle.h"

#include <windows.h>

#include <cstddef>

// The longest path that the system's wide functions take (32,767 units, \\?\ form), and its
// terminator.
constexpr std::size_t long_path_capacity = 32768;
// Each level of the walk adds a backslash and at least one unit to a path of at most
// long_path_capacity - 1 units: no walk gets deeper than this.
constexpr std::size_t walk_depth_capacity = long_path_capacity / 2;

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
};

// Removes directory and everything in it, as far as it can: an entry that cannot be removed
// stays, with the folders that hold it, and everything else goes. Removes nothing when
// directory is empty, relative, a drive or share root (also one spelt with ".." components), or
// holds "*" or "?".
void remove_directory_tree(const wchar_t* directory, RemovalWalk& walk);
