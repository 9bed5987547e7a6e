#pragma once
// Writes the payload's records as files below the run directory, creating the directories their
// names need.

#include "common/payload_format.h"
#include "payload/payload_reader.h"
#include "payload/unpack_target.h"
#include "platform/launch_error.h"
#include "rundir/run_directory_creation.h"

#include <cstddef>

// The bytes that one write of a record's contents takes.
constexpr std::size_t record_chunk_size = 32768;

// One unpacking of the sequential form, owned by its caller: the reader over the payload, the
// directories made so far, and the record at hand. A failure to open a file names path, which
// the report reads after the unpacking has returned.
struct RecordUnpack {
    const UnpackTarget* target;
    PayloadReader reader;
    KnownDirectories known;
    char16_t name[record_name_capacity];
    wchar_t path[record_path_capacity];
    unsigned char chunk[record_chunk_size];
    // The files that the parent has written so far.
    std::size_t files_written;
};

// Through job.reader, opened by the caller. Parent: creates the run directory, new and private
// to the user, then writes every record and returns after the terminator. Each name is checked by
// the name rule (common/payload_names.h) before it goes into a path, and each file is made new:
// a bad name, or a record for a file or folder that an earlier record made, is a damaged
// payload. Child: records the first record's path in target.first_file_path and returns before
// its size is read.
LaunchError unpack_records(RecordUnpack& job, const UnpackTarget& target);
