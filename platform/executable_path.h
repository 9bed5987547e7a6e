#pragma once
// The launcher's own executable path, raw (as the system reports the module) or resolved
// (final path, extended-length prefix removed, directory part in short form).

#include "platform/launch_error.h"

#include <cstddef>

constexpr std::size_t executable_path_capacity = 4097;

// Sets path to the form asked for, computed on first use (by whichever thread comes first; the
// others wait for it) and kept for the process; the text
// must not be changed. A path that does not fit executable_path_capacity is a capacity error.
LaunchError get_executable_path(bool resolved, const wchar_t*& path);

// Rewrites path in place into the resolved shape: a capacity error when path holds no NUL
// within capacity or its resolved shape does not fit.
LaunchError canonicalize_path(wchar_t* path, std::size_t capacity);

// Rewrites path in place so that its directory part is in short form; the leaf is kept. A
// capacity error when that does not fit, or when the short form grows between the two queries.
LaunchError shorten_directory_part(wchar_t* path, std::size_t capacity);
