#pragma once
// The rules of the launcher's paths, each in one place: a path's last name and the folder in
// front of it, whether a path names its own drive or share, the join of a folder and a name,
// what counts as a plain directory, and a listing's dot entries.
//
// The system reads "/" as "\" in every path that is not in the \\?\ form, so a path that
// names its root counts as such with either separator: "C:/Temp" names drive C as "C:\Temp"
// does. The other rules split at "\" alone: the paths they take are made by the launcher,
// from full paths and templates that separate with "\".

#include <windows.h>

#include <cstddef>

// The last name of path: what follows its last backslash, or all of it when it has none.
const wchar_t* path_leaf(const wchar_t* path);

// Whether path has a backslash, so a folder (perhaps an empty one, as "\name") before its leaf.
bool path_has_folder(const wchar_t* path);

// The units of path in front of its last backslash; 0 when it has none.
std::size_t path_folder_length(const wchar_t* path);

bool is_path_separator(wchar_t unit);

// Whether path names its drive ("C:\", "C:/") or share (two separators in front) itself. Every
// other form (name, \name, C:name) is taken relative to the current drive or directory, which
// has nothing to do with the folder that was meant.
bool names_its_root(const wchar_t* path);

// The length of the leading "C:" or "\\server\share" of a full path (backslashes only, as
// GetFullPathNameW writes it); 0 when it has neither, as a device path (\\.\CON) has not.
std::size_t full_path_root_length(const wchar_t* full);

// Writes directory_units of directory, a backslash and name_units of name into path, with the
// terminator; false, with path untouched, when that does not fit into capacity units. The
// backslash goes in even when directory already ends with one: a drive root then yields
// "C:\\name", which the system accepts. name may be a record's UTF-16 units, which are copied
// as bytes.
bool join_path(wchar_t* path, std::size_t capacity, const wchar_t* directory,
               std::size_t directory_units, const void* name, std::size_t name_units);

// A directory that is no link (no reparse point of any kind): one whose entries a walk may
// enter and a hold may stand for.
bool is_plain_directory(DWORD attributes);

// A folder listing's "." and "..", which name the folder itself and its parent; length units.
bool is_dot_entry(const wchar_t* name, std::size_t length);
