#pragma once
// The entries of a removal walk (platform/remove_tree.h): each opened by its one name inside a
// folder that the walk holds, never through a link, counted only when the system knows it by
// the name that the walk expects, and deleted through its own handle.

#include "platform/removal_walk_state.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstddef>

// The access by which folders are listed, and the sharing of what the walk holds open while it
// lists: everything.
constexpr ACCESS_MASK listing_access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Native create options.
constexpr ULONG as_directory = 0x00000001;     // FILE_DIRECTORY_FILE
constexpr ULONG as_not_directory = 0x00000040; // FILE_NON_DIRECTORY_FILE

// The name by which the system knows what handle is open on, into buffer (FILE_NAME_INFO, size
// bytes).
bool query_name(HANDLE handle, unsigned char* buffer, std::size_t size);

// Whether the system knows entry, opened by the length units of name inside folder, by folder's
// name followed by that name (is_known_by_name_in of platform/remove_tree.h).
bool is_known_by_name_in(WalkState& walk, HANDLE folder, HANDLE entry, const wchar_t* name,
                         std::size_t length);

// Opens the top name inside folder for the removal, checked (open_top_for_removal).
HANDLE open_top(WalkState& walk, HANDLE folder, const wchar_t* name);

// Deletes the entry that entry is open on; whether the system took the request.
bool delete_through(WalkState& walk, HANDLE entry, bool read_only);

// The entry of the last name in walk.below, inside folder (parent): a file or link, which goes
// as itself; a folder entered for listing, or none when it is not one to enter (a link found
// there on Windows is removed as a link, when the walk has the tree to itself); an emptied
// folder, removed.
void remove_file_or_link(WalkState& walk, HANDLE folder, DWORD listed_attributes);
UniqueFileHandle enter_folder(WalkState& walk, HANDLE parent);
void remove_folder(WalkState& walk, HANDLE parent);
