#pragma once
// The child's first step into its payload: where the application's main library is.

#include "payload/payload_reader.h"
#include "payload/unpack_target.h"
#include "payload/unpacker.h"
#include "platform/launch_error.h"

// Child role: the first record's path into target.first_file_path, from the index when
// the payload has one (no decoder is made), else through job's reader, which then stays open.
LaunchError locate_first_file(PayloadBytes payload, RecordUnpack& job, const UnpackTarget& target);
