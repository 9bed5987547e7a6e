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

// One unpacking of the sequential form, owned by the step that unpacks: the reader over the
// payload, the directories made so far, and the record at hand. Zero-initialised; what it
// holds goes with it.
struct RecordUnpack {
    ~RecordUnpack() { release_known_directories(known); }

    const UnpackTarget* target;
    PayloadReader reader;
    KnownDirectories known;
    char16_t name[record_name_capacity];
    wchar_t path[record_path_capacity];
    unsigned char chunk[record_chunk_size];
    // The files that the parent has written so far.
    std::size_t files_written;
};

// Parent role, through job.reader, opened by the caller: creates the run directory, new and
// private to the user, then writes every record and returns after the terminator. Each name is
// checked by the name rule (common/payload_names.h) before it goes into a path, and each file is
// made new: a bad name, or a record for a file or folder that an earlier record made, is a
// damaged payload.
LaunchError unpack_records(RecordUnpack& job, const UnpackTarget& target);

// Child role, for a payload without an index: the path below directory of the first record
// into first_file_path (record_path_capacity units), from a reader of its own that decodes the
// first record's name and nothing after it; it writes nothing, whatever this process unpacked
// before. The name rule applies as in the unpacking.
LaunchError read_first_record_path(PayloadBytes payload, const wchar_t* directory,
                                   wchar_t* first_file_path);
