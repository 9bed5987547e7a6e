#pragma once
// Removal of a directory tree by a walk of its own. The walk holds the top directory open from
// start to end and opens every entry by its one name inside a folder that it holds and has
// checked, never by a path: whatever is renamed, moved or swapped for a link meanwhile, nothing
// outside the top is ever deleted. A link inside the tree is removed as a link, or it stays.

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
// for the system, so two helpers pay on few processors as on many, and a third did not (the
// removal probe's entry in bench/README.md, with its latest run in bench/results/).
constexpr unsigned removal_helpers = 2;
// The most helpers one walk can have.
constexpr unsigned removal_helper_capacity = 7;

// How a removal ended.
enum class RemovalOutcome {
    removed,    // the top and everything in it are gone
    absent,     // there was nothing of that name
    held,       // another process holds the top without delete sharing: nothing was removed
    incomplete, // something could not be removed; it stays, with the folders that hold it
    refused,    // not a directory that the walk may remove (a bad path, a file, a link, or
                // not where it was named); nothing was removed
};

struct RemovalWalk;
// What a helper thread is told: whose walk it helps, and which share of the files is its own.
struct RemovalHelper {
    const RemovalWalk* starter;
    unsigned share;
};

// What one walk works in (about 460 KB): the names below the top down to the entry it is at
// (entering a folder appends its name, leaving it cuts the name off again), and the open
// handle of each folder from the top down to the one being walked, a loop over these instead of
// a recursion, so that no depth of the tree can exhaust the stack. Two walks at the same time
// need one each.
struct RemovalWalk {
    // The full path of the folder that holds the top (\\?\ form) and the top's name in it, for
    // remove_directory_tree; then the names below the top.
    wchar_t folder_path[long_path_capacity];
    wchar_t top_leaf[MAX_PATH];
    wchar_t below[long_path_capacity];
    std::size_t below_length;
    UniqueFileHandle folders[walk_depth_capacity];
    // The top, held for deletion for the whole removal.
    HANDLE top;
    // The name by which the system knows the top (FILE_NAME_INFO), and that of the entry about
    // to go: an entry is deleted only where the walk expects it.
    alignas(FILE_NAME_INFO) unsigned char top_name[sizeof(FILE_NAME_INFO) +
                                                   long_path_capacity * sizeof(wchar_t)];
    alignas(FILE_NAME_INFO) unsigned char entry_name[sizeof(FILE_NAME_INFO) +
                                                     long_path_capacity * sizeof(wchar_t)];
    alignas(FILE_FULL_DIR_INFO) unsigned char listed[sizeof(FILE_FULL_DIR_INFO) +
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
// stays, with the folders that hold it, and everything else goes. directory must be a full path
// to a directory (not a link) directly inside the folder that its path names: removes nothing
// when it is empty, relative, a drive or share root (also one spelt with ".." components), or
// holds "*" or "?". A tree of many files is shared with up to helpers more threads (at most
// removal_helper_capacity), each with a walk of its own; all have ended when this returns.
RemovalOutcome remove_directory_tree(const wchar_t* directory, RemovalWalk& walk,
                                     unsigned helpers = 0);

// The same for a top that the caller has opened and checked: a directory, not a link, where
// the caller expects it, opened with open_top_for_removal. The handle is the walk's to close.
RemovalOutcome remove_opened_tree(UniqueFileHandle top, RemovalWalk& walk, unsigned helpers = 0);

// Opens the directory name inside folder the way a removal holds its top: for deletion, and
// without delete sharing, so that no other process can rename, move or delete it meanwhile; it
// fails with ERROR_SHARING_VIOLATION while another process holds it so. Checks that it is a
// directory that is not a link, and that the system knows it by folder's name followed by name:
// INVALID_HANDLE_VALUE with ERROR_DIRECTORY otherwise. walk lends its buffers for the names.
HANDLE open_top_for_removal(HANDLE folder, const wchar_t* name, RemovalWalk& walk);

// Whether the system knows entry, opened by its name inside folder, by folder's name followed by
// name: not so for a link to a folder that Wine followed, or an entry that is not where it was
// named. walk lends its buffers for the names.
bool is_known_by_name_in(HANDLE folder, HANDLE entry, const wchar_t* name, RemovalWalk& walk);
