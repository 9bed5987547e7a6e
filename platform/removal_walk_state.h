#pragma once
// The state of one removal walk (platform/remove_tree.h), for the removal's own parts alone:
// the walk (remove_tree.cpp) and its entries (removal_entries.cpp).

#include "platform/remove_tree.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

// Each level of the walk adds a backslash and at least one unit to a path of at most
// long_path_capacity - 1 units: no walk gets deeper than this.
constexpr std::size_t walk_depth_capacity = long_path_capacity / 2;

// The listings of the walk's first levels are read in batches of many entries, one system call
// for each: under Wine every call is a request to the server, and each walker lists every
// entry of the tree, its share or not. Deeper levels are listed an entry at a time.
constexpr std::size_t batched_listing_levels = 4;
constexpr std::size_t listing_batch_size = 16384;

// A batch of one level's listing and the offset of its next entry; no_listed_entry when it is
// to be read afresh, unbatched_listing when the level is listed an entry at a time.
struct ListingBatch {
    alignas(8) unsigned char entries[listing_batch_size];
    std::size_t next;
};
constexpr std::size_t no_listed_entry = SIZE_MAX;
constexpr std::size_t unbatched_listing = SIZE_MAX - 1;

// What a helper thread is told: whose walk it helps, and which share of the files is its own.
struct RemovalHelper {
    const WalkState* starter;
    unsigned share;
};

// The names below the top down to the entry the walk is at (entering a folder appends its name,
// leaving it cuts the name off again), and the open handle of each folder from the top down to
// the one being walked.
struct WalkState {
    // The full path of the folder that holds the top (\\?\ form) and the top's name in it, for
    // remove_directory_tree; then the names below the top.
    wchar_t folder_path[long_path_capacity];
    wchar_t top_leaf[MAX_PATH];
    wchar_t below[long_path_capacity];
    std::size_t below_length;
    UniqueFileHandle folders[walk_depth_capacity];
    // The top, held for deletion for the whole removal.
    HANDLE top;
    // The name by which the system knows the top (in the layout of a FILE_NAME_INFO; aligned
    // for the system's UNICODE_STRING, which it is read into first), and that of the entry
    // about to go: an entry is deleted only where the walk expects it.
    alignas(
        8) unsigned char top_name[sizeof(FILE_NAME_INFO) + long_path_capacity * sizeof(wchar_t)];
    alignas(
        8) unsigned char entry_name[sizeof(FILE_NAME_INFO) + long_path_capacity * sizeof(wchar_t)];
    alignas(FILE_FULL_DIR_INFO) unsigned char listed[sizeof(FILE_FULL_DIR_INFO) +
                                                     long_path_capacity * sizeof(wchar_t)];
    ListingBatch batches[batched_listing_levels];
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

WalkState& walk_state(RemovalWalk& walk);
