#pragma once
// The launcher's own executable path, raw (as the system reports the module) or resolved
// (final path, extended-length prefix removed, directory part in short form).

#include <cstddef>

constexpr std::size_t executable_path_capacity = 4097;

// Computed on first use and kept for the process; the text must not be changed.
const wchar_t* get_executable_path(bool resolved);

// Rewrites path in place into the resolved shape.
void canonicalize_path(wchar_t* path, std::size_t capacity);

// Rewrites path in place so that its directory part is in short form; the leaf is kept.
void shorten_directory_part(wchar_t* path, std::size_t capacity);
