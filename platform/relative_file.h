#pragma once
// Entries opened, listed and renamed relative to a directory handle, through the system's native
// file interface. A path is looked up afresh at every call and can lead elsewhere by the next:
// a handle stays on what it was opened on. So code that must not leave a tree opens each
// entry by its one name inside a folder that it holds, never by a path.

#include <windows.h>

#include <cstddef>

// The room for one entry of a listing: its fixed part and a name of up to 32,767 units.
constexpr std::size_t directory_entry_room = sizeof(FILE_FULL_DIR_INFO) + 32768 * sizeof(wchar_t);

// Opens the entry name (name_length units, a single component; none opens folder itself again)
// inside folder, never through a link: where the system supports links, a link is opened as
// itself. options are the native create options to add (FILE_DIRECTORY_FILE and the like).
// Returns INVALID_HANDLE_VALUE, with GetLastError set, when it cannot.
HANDLE open_relative(HANDLE folder, const wchar_t* name, std::size_t name_length,
                     ACCESS_MASK access, ULONG share, ULONG options);

// The same for a new entry: creates name inside folder, which must not hold it yet (with
// FILE_DIRECTORY_FILE among options, a folder). It inherits folder's access rules.
HANDLE create_relative(HANDLE folder, const wchar_t* name, std::size_t name_length,
                       ACCESS_MASK access, ULONG share, ULONG options);

// Renames the entry that entry is open on to name inside folder; never replaces what exists.
bool rename_relative(HANDLE entry, HANDLE folder, const wchar_t* name);

// The next entry of the listing of the folder that folder is open on, into buffer (aligned for
// FILE_FULL_DIR_INFO, directory_entry_room bytes), one entry per call; the handle keeps the
// position. pattern, when given, limits the listing to the names it matches (it counts only
// at the first call on a handle). False at the end, and when the folder cannot be listed.
bool next_directory_entry(HANDLE folder, void* buffer, const wchar_t* pattern = nullptr);

// Many entries of the listing of the folder that folder is open on at once: buffer (aligned for
// FILE_FULL_DIR_INFO, size bytes, at least directory_entry_room) receives a chain of entries
// linked by NextEntryOffset; the handle keeps the position. False at the end
// (ERROR_NO_MORE_FILES) and when the folder cannot be listed (another GetLastError).
bool next_directory_entries(HANDLE folder, void* buffer, std::size_t size);
