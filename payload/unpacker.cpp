#include "payload/unpacker.h"

#include "common/little_endian.h"
#include "common/payload_format.h"
#include "common/payload_names.h"
#include "payload/payload_reader.h"
#include "platform/launch_error.h"
#include "platform/path.h"
#include "platform/run_stop.h"
#include "platform/unique_handle.h"
#include "rundir/run_directory_creation.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Reads the next name, terminator included, into job.name, and its length.
LaunchError read_record_name(RecordUnpack& job, std::size_t& length) {
    for (length = 0;; ++length) {
        if (length == record_name_capacity) {
            return launch_error(LaunchErrorKind::capacity);
        }
        if (const LaunchError error =
                read_payload_bytes(job.reader, &job.name[length], sizeof(char16_t))) {
            return error;
        }
        if (job.name[length] == 0) {
            return {};
        }
    }
}

// job.path = target_dir "\" job.name.
LaunchError build_record_path(RecordUnpack& job, std::size_t name_length) {
    const wchar_t* target_dir = job.target->directory;
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    if (!join_path(job.path, record_path_capacity, target_dir, std::wcslen(target_dir), job.name,
                   name_length)) {
        return launch_error(LaunchErrorKind::capacity);
    }
    return {};
}

LaunchError read_record_size(RecordUnpack& job, std::uint64_t& size) {
    unsigned char bytes[8];
    if (const LaunchError error = read_payload_bytes(job.reader, bytes, sizeof bytes)) {
        return error;
    }
    size = read_le(bytes, sizeof bytes);
    return {};
}

// WriteFile may accept fewer bytes than asked for; the rest is written again, so that a file is
// never left short while the run reports success.
LaunchError write_chunk(HANDLE file, const unsigned char* bytes, DWORD count) {
    while (count > 0) {
        DWORD written = 0;
        // A call that writes nothing yet succeeds sets no code of its own; a stale one from an
        // earlier call must not be reported for it.
        SetLastError(0);
        if (!WriteFile(file, bytes, count, &written, nullptr)) {
            return launch_error(LaunchErrorKind::unpack_failed, GetLastError());
        }
        if (written == 0) {
            const DWORD error = GetLastError();
            return launch_error(LaunchErrorKind::unpack_failed,
                                error != 0 ? error : ERROR_WRITE_FAULT);
        }
        bytes += written;
        count -= written;
    }
    return {};
}

// The run directory is new and the run's alone, so what stands at job.path or on its way
// was made for an earlier record whose name the file system takes for the same: a file that
// would be overwritten, a folder of that name, or a file where a folder must be.
bool clashes_with_earlier_record(RecordUnpack& job) {
    if (GetFileAttributesW(job.path) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    for (std::size_t at = std::wcslen(job.target->directory) + 1; job.path[at] != 0; ++at) {
        if (job.path[at] != L'\\') {
            continue;
        }
        job.path[at] = 0;
        const DWORD attributes = GetFileAttributesW(job.path);
        job.path[at] = L'\\';
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return true;
        }
    }
    return false;
}

LaunchError write_record_file(RecordUnpack& job, std::uint64_t size) {
    // Never an existing file: each record is a file of its own.
    UniqueFileHandle file(
        CreateFileW(job.path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr));
    if (!file) {
        if (clashes_with_earlier_record(job)) {
            return launch_error(LaunchErrorKind::payload_damaged);
        }
        return launch_error(LaunchErrorKind::open_for_writing, 0, job.path);
    }
    while (size > 0) {
        // An open handle would keep the removal from deleting the file.
        if (job.target->stop->requested.load()) {
            file.reset();
            stop_here_if_requested(*job.target->stop);
        }
        const DWORD count = size < record_chunk_size ? static_cast<DWORD>(size) : record_chunk_size;
        if (const LaunchError error = read_payload_bytes(job.reader, job.chunk, count)) {
            return error;
        }
        if (const LaunchError error = write_chunk(file.get(), job.chunk, count)) {
            return error;
        }
        size -= count;
    }
    return {};
}

} // namespace

LaunchError unpack_records(RecordUnpack& job, const UnpackTarget& target) {
    job.target = &target;
    KnownDirectories& known = job.known;
    if (target.parent) {
        if (const LaunchError error = create_run_directory(target.directory, *target.hold, known)) {
            return error;
        }
        // Records directly in the run's directory then make no call for it.
        if (const LaunchError error = know_directory(known, target.directory)) {
            return error;
        }
    }
    for (;;) {
        stop_here_if_requested(*target.stop);
        std::size_t name_length = 0;
        if (const LaunchError error = read_record_name(job, name_length)) {
            return error;
        }
        if (name_length == 0) {
            return {};
        }
        // Before the name goes into a path: one that leads out of the run directory, names a
        // device or a file that Windows would take for another is a damaged payload.
        if (!payload_name_acceptable(job.name, name_length)) {
            return launch_error(LaunchErrorKind::payload_damaged);
        }
        if (const LaunchError error = build_record_path(job, name_length)) {
            return error;
        }
        if (target.first_file_path[0] == 0) {
            std::memcpy(target.first_file_path, job.path,
                        (std::wcslen(job.path) + 1) * sizeof(wchar_t));
            if (!target.parent) {
                return {};
            }
        }
        std::uint64_t size = 0;
        if (const LaunchError error = read_record_size(job, size)) {
            return error;
        }
        // A directory that could not be created shows up as the failure to open the file.
        if (const LaunchError error = create_parent_directories(known, job.path)) {
            return error;
        }
        if (const LaunchError error = write_record_file(job, size)) {
            return error;
        }
        ++job.files_written;
    }
}
