#pragma once
// Removal of a directory tree by a walk of its own. The walk holds the top directory open from
// start to end and opens every entry by its one name inside a folder that it holds and has
// checked, never by a path: whatever is renamed, moved or swapped for a link meanwhile, nothing
// outside the top is ever deleted. A link inside the tree is removed as a link, or it stays.
//
// The removal's parts: the path forms of a removal that starts from a path
// (removal_path.h), the entries that the walk opens, checks and deletes (removal_entries.h),
// and the walk itself with its helper threads (remove_tree.cpp), over the state of one walk
// (removal_walk_state.h), which only these parts see.

#include "platform/unique_handle.h"

#include <windows.h>

#include <cstddef>

// The longest path that the system's wide functions take (32,767 units, \\?\ form), and its
// terminator.
constexpr std::size_t long_path_capacity = 32768;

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

// The room of one walk's state: five paths of long_path_capacity units (the path it started
// from, the names below the top, the names the system gives the top and an entry, a listed
// entry) and a folder handle for each level of depth, the room of two more; and its counters.
constexpr std::size_t removal_walk_room =
    7 * long_path_capacity * sizeof(wchar_t) + 4 * (16 * 1024 + 64) + 16 * 1024;

struct WalkState;

// What one walk works in (about 460 KB), a loop over buffers instead of a recursion, so that no
// depth of the tree can exhaust the stack. Two walks at the same time need one each; what is in
// it belongs to the removal alone.
class RemovalWalk {
  public:
    RemovalWalk();
    ~RemovalWalk();
    RemovalWalk(const RemovalWalk&) = delete;
    RemovalWalk& operator=(const RemovalWalk&) = delete;

  private:
    friend WalkState& walk_state(RemovalWalk& walk);
    alignas(16) unsigned char room_[removal_walk_room];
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
