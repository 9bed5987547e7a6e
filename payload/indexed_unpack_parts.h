#pragma once
// What the parts of the indexed unpacking share: the index's names and paths
// (indexed_index.cpp), the making of the files (indexed_creation.cpp), the decoding of the
// frames (indexed_decoding.cpp) and the plan of threads that runs them (indexed_unpacker.cpp).

#include "payload/indexed_unpacker.h"
#include "platform/launch_error.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace indexed_unpack {

// The files are made by a few threads at once: under Wine a creation is mostly a wait for the
// server, which serves several at once. Each thread takes the next batch of records.
constexpr unsigned creation_max_threads = 4;
constexpr std::uint32_t creation_batch = 64;

// target_dir "\" name into path; false when it does not fit.
bool join_record_path(const wchar_t* target_dir, wchar_t* path, const char16_t* name,
                      std::size_t units);

// A record's name in the aligned copy of the names.
const char16_t* record_name(IndexedUnpack& job, const PayloadIndexRecord& record);

// The record indices in name order; a clash of two names is a damaged payload.
LaunchError sort_records_by_name(IndexedUnpack& job, const PayloadIndex& index,
                                 UniqueMalloc<std::uint32_t>& order);

// Every directory of the records once, in name order.
void create_index_directories(IndexedUnpack& job, const PayloadIndex& index,
                              const std::uint32_t* order);

// Closes the files that the threads left open.
void close_open_files(IndexedUnpack& job, const PayloadIndex& index);

// Wakes the decoding threads that wait for a file.
void report_progress(IndexedUnpack& job);

// Moves the written prefix over the records closed since and returns it.
std::uint32_t advance_written_prefix(IndexedUnpack& job);

// After a file's handle is closed: marks it so and wakes the making threads that wait for room.
void note_closed(IndexedUnpack& job, IndexedFile& file);

// Makes the files, batch by batch, on the calling thread, within the window.
void make_files(IndexedUnpack& job);

// A making thread's start: job is its IndexedUnpack.
DWORD WINAPI create_files(void* parameter);

// How many threads make the files: no more than there are batches or processors.
unsigned creation_thread_count(const PayloadIndex& index);

// Closes and removes what was made after the first failed record and names that one.
LaunchError report_failed_creation(IndexedUnpack& job, const PayloadIndex& index,
                                   std::uint32_t failed);

// False when the file will not be made: the unpacking stops.
bool wait_until_created(IndexedUnpack& job, const IndexedFile& file);

// Whether the threads are to stop: a failure, a stop asked for, or a file that cannot be made.
bool should_stop(IndexedUnpack& job);

// A decoding thread's start: job is its IndexedUnpack.
DWORD WINAPI decode_frames(void* parameter);

// The largest window among the frames, from their headers.
std::uint64_t largest_window(IndexedUnpack& job, const PayloadIndex& index);

} // namespace indexed_unpack
