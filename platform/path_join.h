#pragma once
// The one join of a folder and a name into a path of fixed capacity.

#include <cstddef>

// Writes directory_units of directory, a backslash and name_units of name into path, with the
// terminator; false, with path untouched, when that does not fit into capacity units. The
// backslash goes in even when directory already ends with one: a drive root then yields
// "C:\\name", which the system accepts. name may be a record's UTF-16 units, which are copied
// as bytes.
bool join_path(wchar_t* path, std::size_t capacity, const wchar_t* directory,
               std::size_t directory_units, const void* name, std::size_t name_units);
