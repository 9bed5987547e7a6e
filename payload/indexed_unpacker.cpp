#include "payload/indexed_unpacker.h"

#include "common/payload_format.h"
#include "common/payload_names.h"
#include "payload/unpacker.h"
#include "platform/launch_error.h"
#include "platform/run_stop.h"
#include "platform/unique_handle.h"

#include <windows.h>

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader, ZSTD_estimateDStreamSize
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// target_dir "\" name into path; false when it does not fit.
bool join_record_path(const wchar_t* target_dir, wchar_t* path, const char16_t* name,
                      std::size_t units) {
    const std::size_t dir_length = std::wcslen(target_dir);
    if (dir_length + 1 + units + 1 > record_path_capacity) {
        return false;
    }
    std::wmemcpy(path, target_dir, dir_length);
    path[dir_length] = L'\\';
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    std::memcpy(path + dir_length + 1, name, units * sizeof(char16_t));
    path[dir_length + 1 + units] = 0;
    return true;
}

const char16_t* record_name(IndexedUnpack& job, const PayloadIndexRecord& record) {
    return job.names + record.name_offset;
}

// The record indices in name order (common/payload_names.h). Two records for one file, or a
// file and a folder of one name, make the index a damaged one: they would write the same file
// from two threads, or leave a file where a folder must be.
LaunchError sort_records_by_name(IndexedUnpack& job, const PayloadIndex& index,
                                 UniqueMalloc<std::uint32_t>& order) {
    order.reset(
        static_cast<std::uint32_t*>(std::malloc(index.record_count * sizeof(std::uint32_t))));
    if (!order) {
        return launch_error(LaunchErrorKind::memory);
    }
    for (std::uint32_t i = 0; i < index.record_count; ++i) {
        order.get()[i] = i;
    }
    const auto name_of = [&job, &index](std::uint32_t i) {
        const PayloadIndexRecord record = payload_index_record(index, i);
        return PayloadName{record_name(job, record), record.name_units};
    };
    std::uint32_t file = 0;
    std::uint32_t other = 0;
    if (find_payload_name_clash(order.get(), index.record_count, name_of, file, other)) {
        return launch_error(LaunchErrorKind::payload_damaged);
    }
    return {};
}

// Every directory once: in name order the records below one directory follow each other, so a
// record needs only the directories that its predecessor did not.
void create_index_directories(IndexedUnpack& job, const PayloadIndex& index,
                              const std::uint32_t* order) {
    const char16_t* previous = nullptr;
    std::uint32_t previous_units = 0;
    for (std::uint32_t i = 0; i < index.record_count; ++i) {
        stop_here_if_requested(*job.target->stop);
        const PayloadIndexRecord record = payload_index_record(index, order[i]);
        const char16_t* name = record_name(job, record);
        bool shared = previous != nullptr;
        for (std::uint32_t at = 0; at < record.name_units; ++at) {
            if (name[at] != u'\\') {
                continue;
            }
            shared = shared && at < previous_units && previous[at] == u'\\' &&
                     compare_payload_names(name, at, previous, at) == 0;
            if (shared) {
                continue;
            }
            // Fits: the whole name was joined to target_dir when the index was checked. A
            // directory that cannot be made shows as the failure to open a file in it.
            join_record_path(job.target->directory, job.path, name, at);
            CreateDirectoryW(job.path, nullptr);
        }
        previous = name;
        previous_units = record.name_units;
    }
}

void close_open_files(IndexedUnpack& job, const PayloadIndex& index) {
    for (std::uint32_t i = 0; i < index.record_count; ++i) {
        if (job.files[i].handle != nullptr) {
            CloseHandle(job.files[i].handle);
            job.files[i].handle = nullptr;
        }
    }
}

// The files are made by a few threads at once: under Wine a creation is mostly a wait for the
// server, which serves several at once. Each thread takes the next batch of records.
constexpr unsigned creation_max_threads = 4;
constexpr std::uint32_t creation_batch = 64;

void report_progress(IndexedUnpack& job) {
    // Taken and released so that no waiter is between its test and its sleep.
    AcquireSRWLockExclusive(&job.creation.lock);
    ReleaseSRWLockExclusive(&job.creation.lock);
    WakeAllConditionVariable(&job.creation.progress);
}

void note_failed(IndexedUnpack& job, std::uint32_t record) {
    std::uint32_t known = job.creation.first_failed.load();
    while (record < known && !job.creation.first_failed.compare_exchange_weak(known, record)) {
    }
}

void make_files(IndexedUnpack& job) {
    const PayloadIndex& index = *job.index;
    wchar_t path[record_path_capacity];
    for (;;) {
        const std::uint32_t start = job.creation.next_batch.fetch_add(creation_batch);
        // Records after a failed one are not needed: the report names the first.
        if (start >= index.record_count || start > job.creation.first_failed.load() ||
            job.target->stop->requested.load()) {
            return;
        }
        const std::uint32_t end = std::min(index.record_count, start + creation_batch);
        for (std::uint32_t i = start; i < end; ++i) {
            const PayloadIndexRecord record = payload_index_record(index, i);
            join_record_path(job.target->directory, path, record_name(job, record),
                             record.name_units);
            // Never an existing file: should the file system take two names for one that the
            // name rule keeps apart, the second fails here rather than share the first's file.
            const HANDLE file =
                CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                note_failed(job, i);
                return;
            }
            job.files[i].remaining.store(record.size);
            if (record.size == 0) {
                CloseHandle(file);
            } else {
                job.files[i].handle = file;
            }
            job.files[i].created.store(true);
        }
        report_progress(job);
    }
}

DWORD WINAPI create_files(void* parameter) {
    IndexedUnpack& job = *static_cast<IndexedUnpack*>(parameter);
    make_files(job);
    report_progress(job);
    return 0;
}

unsigned creation_thread_count(const PayloadIndex& index) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const std::uint32_t batches = (index.record_count + creation_batch - 1) / creation_batch;
    unsigned count = std::min<unsigned>(system.dwNumberOfProcessors, creation_max_threads);
    return std::max(1u, std::min<unsigned>(count, batches));
}

// A failure shows as the sequential reader leaves it: the files before the failed one made,
// none after it, and the failed one named.
LaunchError report_failed_creation(IndexedUnpack& job, const PayloadIndex& index,
                                   std::uint32_t failed) {
    close_open_files(job, index);
    for (std::uint32_t i = failed + 1; i < index.record_count; ++i) {
        if (job.files[i].created) {
            const PayloadIndexRecord record = payload_index_record(index, i);
            join_record_path(job.target->directory, job.path, record_name(job, record),
                             record.name_units);
            DeleteFileW(job.path);
        }
    }
    const PayloadIndexRecord record = payload_index_record(index, failed);
    join_record_path(job.target->directory, job.path, record_name(job, record), record.name_units);
    return launch_error(LaunchErrorKind::open_for_writing, 0, job.path);
}

void fail(IndexedUnpack& job, UnpackFailure failure, DWORD error) {
    UnpackFailure none = UnpackFailure::none;
    if (job.failure.compare_exchange_strong(none, failure)) {
        job.failure_error = error;
    }
}

// A file that cannot be made ends the unpacking too, with its own report.
bool should_stop(IndexedUnpack& job) {
    return job.failure.load() != UnpackFailure::none || job.target->stop->requested.load() ||
           job.creation.first_failed.load() < job.index->record_count;
}

// False when the file will not be made: the unpacking stops.
bool wait_until_created(IndexedUnpack& job, const IndexedFile& file) {
    if (file.created.load()) {
        return true;
    }
    AcquireSRWLockShared(&job.creation.lock);
    // The timeout lets a console event, which wakes nobody, be seen.
    while (!file.created.load() && !should_stop(job)) {
        SleepConditionVariableSRW(&job.creation.progress, &job.creation.lock, 10,
                                  CONDITION_VARIABLE_LOCKMODE_SHARED);
    }
    ReleaseSRWLockShared(&job.creation.lock);
    return file.created.load();
}

// The byte at offset of a record's header as the stream must hold it: the name's units, the
// unit 0x0000, the 64-bit size.
unsigned char header_byte(IndexedUnpack& job, const PayloadIndexRecord& record,
                          std::uint64_t offset) {
    const std::uint64_t name_bytes = 2 * std::uint64_t{record.name_units};
    if (offset < name_bytes) {
        const char16_t unit = record_name(job, record)[offset / 2];
        return static_cast<unsigned char>(offset % 2 == 0 ? unit & 0xFF : unit >> 8);
    }
    if (offset < name_bytes + 2) {
        return 0;
    }
    return static_cast<unsigned char>(record.size >> (8 * (offset - name_bytes - 2)));
}

bool write_piece(IndexedUnpack& job, IndexedFile& file, const unsigned char* bytes,
                 std::uint64_t file_offset, std::uint64_t count) {
    const std::uint64_t total = count;
    while (count > 0) {
        OVERLAPPED place = {};
        place.Offset = static_cast<DWORD>(file_offset);
        place.OffsetHigh = static_cast<DWORD>(file_offset >> 32);
        DWORD written = 0;
        SetLastError(0);
        if (!WriteFile(file.handle, bytes, static_cast<DWORD>(count), &written, &place) ||
            written == 0) {
            const DWORD error = GetLastError();
            fail(job, UnpackFailure::write, error != 0 ? error : ERROR_WRITE_FAULT);
            return false;
        }
        bytes += written;
        file_offset += written;
        count -= written;
    }
    if (file.remaining.fetch_sub(total) == total) {
        CloseHandle(file.handle);
        file.handle = nullptr;
    }
    return true;
}

// The first record whose contents end after offset.
std::uint32_t first_record_after(const PayloadIndex& index, std::uint64_t offset) {
    std::uint32_t low = 0;
    std::uint32_t high = index.record_count;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        const PayloadIndexRecord record = payload_index_record(index, middle);
        if (record.content_offset + record.size <= offset) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// A piece [start, end) of the decoded stream against the records: headers compared with what the
// index says, contents written. False once the thread is to stop.
bool place_frame(IndexedUnpack& job, const PayloadIndex& index, const unsigned char* bytes,
                 std::uint64_t start, std::uint64_t end) {
    std::uint32_t i = first_record_after(index, start);
    std::uint64_t header_start = 0;
    if (i > 0) {
        const PayloadIndexRecord before = payload_index_record(index, i - 1);
        header_start = before.content_offset + before.size;
    }
    for (; i < index.record_count && header_start < end; ++i) {
        const PayloadIndexRecord record = payload_index_record(index, i);
        for (std::uint64_t at = std::max(start, header_start);
             at < std::min(end, record.content_offset); ++at) {
            if (bytes[at - start] != header_byte(job, record, at - header_start)) {
                fail(job, UnpackFailure::decode, 0);
                return false;
            }
        }
        const std::uint64_t content_end = record.content_offset + record.size;
        const std::uint64_t from = std::max(start, record.content_offset);
        const std::uint64_t to = std::min(end, content_end);
        if (from < to) {
            if (should_stop(job) || !wait_until_created(job, job.files[i]) ||
                !write_piece(job, job.files[i], bytes + (from - start),
                             from - record.content_offset, to - from)) {
                return false;
            }
        }
        header_start = content_end;
    }
    // The terminator, the stream's last two bytes.
    for (std::uint64_t at = std::max(start, index.stream_length - 2); at < end; ++at) {
        if (bytes[at - start] != 0) {
            fail(job, UnpackFailure::decode, 0);
            return false;
        }
    }
    return true;
}

// Decodes one frame in one pass, through at most a window of history, and places each piece
// of its output as it comes: the frame's checksum is checked only at its end, after its pieces
// are written, and a mismatch is a decode error like any other. False once the thread is to
// stop.
bool decode_frame(IndexedUnpack& job, const PayloadIndex& index, const PayloadIndexFrame& frame,
                  ZSTD_DCtx* decoder, unsigned char* buffer, std::size_t buffer_size) {
    ZSTD_DCtx_reset(decoder, ZSTD_reset_session_only);
    ZSTD_inBuffer input = {job.payload + frame.compressed_offset, frame.compressed_size, 0};
    std::uint64_t at = frame.decoded_offset;
    const std::uint64_t end = frame.decoded_offset + frame.decoded_size;
    for (;;) {
        if (should_stop(job)) {
            return false;
        }
        ZSTD_outBuffer output = {buffer, buffer_size, 0};
        const std::size_t status = ZSTD_decompressStream(decoder, &output, &input);
        if (ZSTD_isError(status) || output.pos > end - at) {
            fail(job, UnpackFailure::decode, 0);
            return false;
        }
        if (output.pos > 0 && !place_frame(job, index, buffer, at, at + output.pos)) {
            return false;
        }
        at += output.pos;
        if (status == 0) {
            break;
        }
        // Room for output left and no input: the frame is cut short.
        if (output.pos < output.size && input.pos == input.size) {
            fail(job, UnpackFailure::decode, 0);
            return false;
        }
    }
    if (at != end || input.pos != input.size) {
        fail(job, UnpackFailure::decode, 0);
        return false;
    }
    return true;
}

DWORD WINAPI decode_frames(void* parameter) {
    IndexedUnpack& job = *static_cast<IndexedUnpack*>(parameter);
    const PayloadIndex& index = *job.index;
    const std::size_t buffer_size = std::min<std::size_t>(index.largest_frame, indexed_piece_size);
    UniqueMalloc<unsigned char> buffer(static_cast<unsigned char*>(std::malloc(buffer_size)));
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    if (!buffer || decoder == nullptr) {
        ZSTD_freeDCtx(decoder);
        fail(job, UnpackFailure::memory, 0);
        return 0;
    }
    // A frame that asks for a larger window is refused as damaged.
    ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, payload_index_window_log);
    while (!should_stop(job)) {
        const std::uint32_t f = job.next_frame.fetch_add(1);
        if (f >= index.frame_count || !decode_frame(job, index, payload_index_frame(index, f),
                                                    decoder, buffer.get(), buffer_size)) {
            break;
        }
    }
    ZSTD_freeDCtx(decoder);
    return 0;
}

// The largest window among the frames, from their headers; a frame whose header cannot be read
// counts with the largest window allowed, and fails when it is decoded.
std::uint64_t largest_window(IndexedUnpack& job, const PayloadIndex& index) {
    std::uint64_t largest = 0;
    for (std::uint32_t f = 0; f < index.frame_count; ++f) {
        const PayloadIndexFrame frame = payload_index_frame(index, f);
        ZSTD_frameHeader header;
        std::uint64_t window = std::uint64_t{1} << payload_index_window_log;
        if (ZSTD_getFrameHeader(&header, job.payload + frame.compressed_offset,
                                frame.compressed_size) == 0 &&
            header.windowSize < window) {
            window = header.windowSize;
        }
        largest = std::max(largest, window);
    }
    return largest;
}

unsigned decoding_thread_count(IndexedUnpack& job, const PayloadIndex& index) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    unsigned count = system.dwNumberOfProcessors;
    count = std::min(count, indexed_unpack_max_threads);
    count = std::min<unsigned>(count, index.frame_count);
    const std::size_t per_thread =
        ZSTD_estimateDStreamSize(static_cast<std::size_t>(largest_window(job, index))) +
        std::min<std::size_t>(index.largest_frame, indexed_piece_size);
    count = std::min<std::size_t>(count, indexed_unpack_memory_budget / per_thread);
    return std::max(count, 1u);
}

// Up to count threads that run work on job, into threads; returns how many were started.
unsigned start_threads(IndexedUnpack& job, HANDLE* threads, unsigned count,
                       LPTHREAD_START_ROUTINE work) {
    unsigned started = 0;
    for (; started < count; ++started) {
        threads[started] = CreateThread(nullptr, 0, work, &job, 0, nullptr);
        if (threads[started] == nullptr) {
            break;
        }
    }
    return started;
}

// The files are made and the frames decoded at once: a frame's pieces wait only for their own
// files, which the making threads reach in payload order, as the frames are.
LaunchError make_and_decode(IndexedUnpack& job, const PayloadIndex& index,
                            WhileUnpacking while_unpacking, void* context) {
    job.index = &index;
    job.creation.next_batch.store(0);
    job.creation.first_failed.store(index.record_count);
    HANDLE threads[creation_max_threads + indexed_unpack_max_threads];
    // The calling thread makes files too, so one making thread fewer is started.
    unsigned started = start_threads(job, threads, creation_thread_count(index) - 1, create_files);
    const unsigned decoders =
        start_threads(job, threads + started, decoding_thread_count(job, index), decode_frames);
    started += decoders;
    if (while_unpacking != nullptr) {
        while_unpacking(context);
    }
    make_files(job);
    report_progress(job);
    if (decoders == 0) {
        decode_frames(&job);
    }
    // The threads stop by themselves at the end, on a failure and on a console event; the
    // files they left open are closed before this thread reports or stops.
    WaitForMultipleObjects(started, threads, TRUE, INFINITE);
    for (unsigned i = 0; i < started; ++i) {
        CloseHandle(threads[i]);
    }
    close_open_files(job, index);
    stop_here_if_requested(*job.target->stop);
    const std::uint32_t failed = job.creation.first_failed.load();
    if (failed < index.record_count) {
        return report_failed_creation(job, index, failed);
    }
    switch (job.failure.load()) {
    case UnpackFailure::none:
        break;
    case UnpackFailure::decode:
        return launch_error(LaunchErrorKind::payload_damaged);
    case UnpackFailure::write:
        return launch_error(LaunchErrorKind::unpack_failed, job.failure_error);
    case UnpackFailure::memory:
        return launch_error(LaunchErrorKind::memory);
    }
    return {};
}

} // namespace

LaunchError open_payload_index(PayloadBytes bytes, const wchar_t* target_dir, PayloadIndex& index,
                               bool& found) {
    found = false;
    const unsigned char* payload = bytes.start;
    const std::uint64_t length = bytes.length;
    if (length < payload_magic_size || payload[0] != payload_magic[0] ||
        payload[1] != payload_magic[1] || payload[2] != payload_magic[2]) {
        return {}; // the sequential reader reports it
    }
    switch (find_payload_index(payload, length, index)) {
    case PayloadIndexStatus::absent:
        return {};
    case PayloadIndexStatus::damaged:
        return launch_error(LaunchErrorKind::payload_damaged);
    case PayloadIndexStatus::valid:
        break;
    }
    // Every name must join target_dir, as the unpacker joins it.
    for (std::uint32_t i = 0; i < index.record_count; ++i) {
        const PayloadIndexRecord record = payload_index_record(index, i);
        if (std::wcslen(target_dir) + 1 + record.name_units + 1 > record_path_capacity) {
            return launch_error(LaunchErrorKind::payload_damaged);
        }
    }
    found = true;
    return {};
}

LaunchError unpack_indexed_payload(IndexedUnpack& job, const UnpackTarget& target,
                                   PayloadBytes payload, const PayloadIndex& index,
                                   WhileUnpacking while_unpacking, void* context) {
    job.target = &target;
    job.index = &index;
    job.payload = payload.start;
    job.next_frame.store(0);
    job.failure.store(UnpackFailure::none);
    job.failure_error = 0;
    InitializeSRWLock(&job.creation.lock);
    InitializeConditionVariable(&job.creation.progress);
    UniqueMalloc<char16_t> names(static_cast<char16_t*>(
        std::malloc((std::size_t{index.name_units} + 1) * sizeof(char16_t))));
    if (!names) {
        return launch_error(LaunchErrorKind::memory);
    }
    for (std::uint32_t i = 0; i < index.name_units; ++i) {
        names.get()[i] = payload_index_name_unit(index, i);
    }
    job.names = names.get();
    UniqueMalloc<std::uint32_t> order;
    if (const LaunchError error = sort_records_by_name(job, index, order)) {
        job.names = nullptr;
        return error;
    }

    const PayloadIndexRecord first = payload_index_record(index, 0);
    join_record_path(target.directory, target.first_file_path, record_name(job, first),
                     first.name_units);

    auto* files = static_cast<IndexedFile*>(std::calloc(index.record_count, sizeof(IndexedFile)));
    if (files == nullptr) {
        job.names = nullptr;
        return launch_error(LaunchErrorKind::memory);
    }
    UniqueMalloc<IndexedFile> files_owner(files);
    job.files = files;

    target.cleanup_armed->store(true);
    LaunchError error = create_run_directory(target.directory, *target.hold, job.known);
    if (!error) {
        create_index_directories(job, index, order.get());
        error = make_and_decode(job, index, while_unpacking, context);
    }
    job.files = nullptr;
    job.names = nullptr;
    release_known_directories(job.known);
    return error;
}

void take_first_file_from_index(const PayloadIndex& index, const UnpackTarget& target) {
    const PayloadIndexRecord first = payload_index_record(index, 0);
    char16_t name[record_name_capacity];
    for (std::uint32_t i = 0; i < first.name_units; ++i) {
        name[i] = payload_index_name_unit(index, first.name_offset + i);
    }
    join_record_path(target.directory, target.first_file_path, name, first.name_units);
}
