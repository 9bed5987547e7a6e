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
#include <cwchar>

namespace {

// Reads the next name, terminator included, into name (record_name_capacity units), and its
// length.
LaunchError read_record_name(PayloadReader& reader, char16_t* name, std::size_t& length) {
    for (length = 0;; ++length) {
        if (length == record_name_capacity) {
            return launch_error(LaunchErrorKind::capacity);
        }
        if (const LaunchError error = read_payload_bytes(reader, &name[length], sizeof(char16_t))) {
            return error;
        }
        if (name[length] == 0) {
            return {};
        }
    }
}

// path = directory "\" name, after the name rule: a name that leads out of the run directory,
// names a device or a file that Windows would take for another is a damaged payload.
LaunchError build_record_path(wchar_t* path, const wchar_t* directory, const char16_t* name,
                              std::size_t name_length) {
    if (!payload_name_acceptable(name, name_length)) {
        return launch_error(LaunchErrorKind::payload_damaged);
    }
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    if (!join_path(path, record_path_capacity, directory, std::wcslen(directory), name,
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
    if (const LaunchError error = create_run_directory(target.directory, *target.hold, known)) {
        return error;
    }
    // Records directly in the run's directory then make no call for it.
    if (const LaunchError error = know_directory(known, target.directory)) {
        return error;
    }
    for (;;) {
        stop_here_if_requested(*target.stop);
        std::size_t name_length = 0;
        if (const LaunchError error = read_record_name(job.reader, job.name, name_length)) {
            return error;
        }
        if (name_length == 0) {
            return {};
        }
        if (const LaunchError error =
                build_record_path(job.path, target.directory, job.name, name_length)) {
            return error;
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

LaunchError read_first_record_path(PayloadBytes payload, const wchar_t* directory,
                                   wchar_t* first_file_path) {
    PayloadReader reader;
    if (const LaunchError error = open_payload_reader(reader, payload)) {
        return error;
    }
    char16_t name[record_name_capacity];
    std::size_t name_length = 0;
    if (const LaunchError error = read_record_name(reader, name, name_length)) {
        return error;
    }
    // A stream that ends before its first record names no library: the path stays empty,
    // which no load finds.
    if (name_length == 0) {
        first_file_path[0] = L'\0';
        return {};
    }
    return build_record_path(first_file_path, directory, name, name_length);
}
