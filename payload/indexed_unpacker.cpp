#include "payload/indexed_unpacker.h"

#include "payload/indexed_unpack_parts.h"
#include "platform/run_stop.h"
#include "platform/unique_handle.h"
#include "rundir/run_directory_creation.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_estimateDStreamSize
#include <zstd.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

using namespace indexed_unpack;

namespace {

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
unsigned start_threads(IndexedUnpack& job, UniqueHandle* threads, unsigned count,
                       LPTHREAD_START_ROUTINE work) {
    unsigned started = 0;
    for (; started < count; ++started) {
        threads[started].reset(CreateThread(nullptr, 0, work, &job, 0, nullptr));
        if (!threads[started]) {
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
    job.creation.written_prefix.store(0);
    job.creation.room_waiters.store(0);
    constexpr unsigned thread_capacity = creation_max_threads + indexed_unpack_max_threads;
    UniqueHandle threads[thread_capacity];
    // The calling thread makes files too, so one making thread fewer is started.
    unsigned started = start_threads(job, threads, creation_thread_count(index) - 1, create_files);
    const unsigned decoders =
        start_threads(job, threads + started, decoding_thread_count(job, index), decode_frames);
    started += decoders;
    if (started == 0 && index.record_count > indexed_creation_window) {
        // One thread alone cannot make files beyond the window before it writes them.
        return launch_error(LaunchErrorKind::memory);
    }
    if (while_unpacking != nullptr) {
        while_unpacking(context);
    }
    if (decoders == 0 && started > 0) {
        // The making threads make the files while this one decodes into them.
        decode_frames(&job);
    } else {
        make_files(job);
        report_progress(job);
        if (decoders == 0) {
            decode_frames(&job);
        }
    }
    // The threads stop by themselves at the end, on a failure and on a console event; the
    // files they left open are closed before this thread reports or stops.
    if (started > 0) {
        HANDLE waited[thread_capacity];
        for (unsigned i = 0; i < started; ++i) {
            waited[i] = threads[i].get();
        }
        WaitForMultipleObjects(started, waited, TRUE, INFINITE);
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
    InitializeSRWLock(&job.creation.room_lock);
    InitializeConditionVariable(&job.creation.room);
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
