#pragma once
// The child's first step into its payload: where the application's main library is.

#include "payload/payload_reader.h"
#include "platform/launch_error.h"

#include <cstddef>

// Room for the first record's path, the terminating NUL included (record_path_capacity).
constexpr std::size_t first_file_path_capacity = 4096;

// The first record's path below directory into first_file_path (first_file_path_capacity
// units), in either payload form: from the index when the payload has one (no decoder is made),
// else from the first record's header alone, through a reader that lives only for it. Nothing
// is written, and nothing that an unpacking in this process left behind is read.
LaunchError locate_first_file(PayloadBytes payload, const wchar_t* directory,
                              wchar_t* first_file_path);
