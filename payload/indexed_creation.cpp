#include "payload/indexed_unpack_parts.h"

#include "common/payload_names.h"
#include "platform/run_stop.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace indexed_unpack {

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

std::uint32_t advance_written_prefix(IndexedUnpack& job) {
    const PayloadIndex& index = *job.index;
    std::uint32_t known = job.creation.written_prefix.load();
    std::uint32_t prefix = known;
    while (prefix < index.record_count && job.files[prefix].closed.load()) {
        ++prefix;
    }
    // Several threads may move it at once; it only goes forward.
    while (prefix > known && !job.creation.written_prefix.compare_exchange_weak(known, prefix)) {
    }
    return std::max(known, prefix);
}

void note_closed(IndexedUnpack& job, IndexedFile& file) {
    file.closed.store(true);
    const std::uint32_t before = job.creation.written_prefix.load();
    const std::uint32_t after = advance_written_prefix(job);
    // A waiting making thread looks again once a batch more has been written, not at each file,
    // and at the end; its timeout covers a move that this misses.
    if (after > before && job.creation.room_waiters.load() > 0 &&
        (after / creation_batch != before / creation_batch || after == job.index->record_count)) {
        AcquireSRWLockExclusive(&job.creation.room_lock);
        ReleaseSRWLockExclusive(&job.creation.room_lock);
        WakeAllConditionVariable(&job.creation.room);
    }
}

namespace {

bool in_window(IndexedUnpack& job, std::uint32_t record) {
    return std::uint64_t{record} <
           std::uint64_t{advance_written_prefix(job)} + indexed_creation_window;
}

// False when the unpacking stops first. The record at the written prefix is always in the
// window, and its writing waits for nothing but its own making: the window cannot hold the
// unpacking up for good.
bool wait_for_room(IndexedUnpack& job, std::uint32_t record) {
    if (in_window(job, record)) {
        return true;
    }
    AcquireSRWLockExclusive(&job.creation.room_lock);
    job.creation.room_waiters.fetch_add(1);
    // The timeout lets a console event, which wakes nobody, be seen.
    while (!in_window(job, record) && !should_stop(job)) {
        SleepConditionVariableSRW(&job.creation.room, &job.creation.room_lock, 10, 0);
    }
    job.creation.room_waiters.fetch_sub(1);
    ReleaseSRWLockExclusive(&job.creation.room_lock);
    return !should_stop(job);
}

} // namespace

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
            if (!wait_for_room(job, i)) {
                return;
            }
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
                job.files[i].closed.store(true);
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

// A failure shows as the sequential reader leaves it: files before the failed one made (as far
// as the window had let them be when the unpacking stopped), none after it, and the failed one
// named.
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

} // namespace indexed_unpack
