#pragma once
// Unpacking a payload that carries an index (common/payload_index.h): the files are made from
// the index, then the frames are decoded on a pool of threads, each frame in one pass, and each
// piece of its output written where it belongs in its files.

#include "common/payload_format.h"
#include "common/payload_index.h"
#include "payload/payload_reader.h"
#include "payload/unpack_target.h"
#include "payload/unpacker.h"
#include "platform/launch_error.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Upper bound of the decoding threads: more paid off under Wine on a machine of many cores (see
// bench/results/); a thread beyond the number of frames has nothing to do.
constexpr unsigned indexed_unpack_max_threads = 8;

// What the decoding threads may hold together: each holds its frame's window of history and one
// piece of output, so that the parent's memory stays within this whatever the tree's size. With
// the build tool's 4 MiB windows that is 8 threads; frames with the largest window that an
// index allows (payload_index_window_log) get 4.
constexpr std::size_t indexed_unpack_memory_budget = std::size_t{40} << 20;

// The decoded bytes that a thread writes into its files at a time.
constexpr std::size_t indexed_piece_size = std::size_t{1} << 19;

// How far the making of the files may run ahead of their writing, in records: a file is made
// only while every record more than this many before it has been written and closed, so that
// no more files than this are open at once, whatever the tree's size. Under Wine each open file
// holds a host descriptor in the Wine server, which all processes of a prefix share, and one in
// the process while it caches it; 1,024 stays far below common hard limits (4,096 and more),
// leaving the rest to the application and the server's other clients. It is still 16 of the
// making threads' batches and two pieces of output of files of 1 KiB or more ahead of the
// writing, which keeps the making and the writing going at once.
constexpr std::uint32_t indexed_creation_window = 1024;

// One file being written. remaining counts the bytes not yet written; the thread that writes
// the last of them closes the handle and then sets closed. created is set once handle and
// remaining are in place.
struct IndexedFile {
    HANDLE handle;
    std::atomic<std::uint64_t> remaining;
    std::atomic<bool> created;
    std::atomic<bool> closed;
};

enum class UnpackFailure { none, decode, write, memory };

// The making of the files, which runs while the frames are decoded; a decoding thread that
// reaches a file not yet made waits on progress, which the making threads wake after each batch
// and when they end. A making thread that reaches the end of the window waits on room, which
// the decoding threads wake as written_prefix moves on.
struct IndexedCreation {
    std::atomic<std::uint32_t> next_batch;
    // The first record, in payload order, whose file could not be made; record_count if none.
    std::atomic<std::uint32_t> first_failed;
    SRWLOCK lock;
    CONDITION_VARIABLE progress;
    // The records before it are all closed; the window starts here.
    std::atomic<std::uint32_t> written_prefix;
    std::atomic<unsigned> room_waiters;
    SRWLOCK room_lock;
    CONDITION_VARIABLE room;
};

// One indexed unpacking, owned by the step that unpacks and handed to each thread it starts.
// Read-only while the threads run, except the counters and the failure, which the first failing
// thread sets.
struct IndexedUnpack {
    const UnpackTarget* target;
    const PayloadIndex* index;
    const unsigned char* payload;
    // The names, copied to aligned units.
    const char16_t* names;
    IndexedFile* files;
    std::atomic<std::uint32_t> next_frame;
    std::atomic<UnpackFailure> failure;
    DWORD failure_error;
    IndexedCreation creation;
    // For the run directory's parents, should they be missing.
    KnownDirectories known;
    wchar_t path[record_path_capacity];
};

// Both roles, before anything else is read: finds the index. found is true with index filled
// for a valid index; false when the payload has none, or a wrong magic, which the sequential
// reader then reports. An index that does not agree with the payload, or holds a name that the
// name rule refuses (common/payload_names.h), is a damaged payload.
LaunchError open_payload_index(PayloadBytes payload, const wchar_t* target_dir, PayloadIndex& index,
                               bool& found);

// Parent role: makes the run directory, its directories and files, and decodes every frame
// into them; two records for one file, or a file and a folder of one name, are a damaged payload
// before anything is made. Returns a failure once no decoding thread is left. while_unpacking,
// when given, is called with context on this thread while the other threads make files and
// decode, once the directories are there.
using WhileUnpacking = void (*)(void* context);
LaunchError unpack_indexed_payload(IndexedUnpack& job, const UnpackTarget& target,
                                   PayloadBytes payload, const PayloadIndex& index,
                                   WhileUnpacking while_unpacking = nullptr,
                                   void* context = nullptr);

// Child role: the first record's path below directory into first_file_path
// (record_path_capacity units), from the index alone (open_payload_index has checked that it
// fits). Decodes nothing.
void take_first_file_from_index(const PayloadIndex& index, const wchar_t* directory,
                                wchar_t* first_file_path);

// The same from an index that find_payload_index has found valid, which a start that has read it
// already need not read again: a path that does not fit is a damaged payload, as
// open_payload_index would call it.
LaunchError first_file_in_index(const PayloadIndex& index, const wchar_t* directory,
                                wchar_t* first_file_path);
