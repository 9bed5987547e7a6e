#pragma once
// The indexed form of the payload (common/payload_index.h): the index frame, then the record
// stream cut into frames of indexed_frame_size decoded bytes that are compressed independently
// of each other and written in order. Several frames are compressed at once, each by libzstd's
// own worker threads in jobs of indexed_job_size, so that every core is busy even for a tree of
// one or two frames. The output does not depend on the number of threads.

#include "common/payload_index.h"
#include "tool/payload/payload_writer.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Decoded bytes per frame (the last one may be shorter). Long frames lose little to their
// boundaries; their window, not their length, sets what a reader needs.
constexpr std::uint32_t indexed_frame_size = payload_index_max_frame_size;

// The window of every frame, as a power of two: half of what an index allows, so that a reader
// keeps twice as many frames going in the same memory. The history that a job takes from the
// frame before it is 2 MiB either way; what the smaller window loses are matches farther back,
// a small part of the payload's size.
constexpr int indexed_window_log = 22;

// The piece of a frame that one of libzstd's worker threads compresses, with the window's worth
// of the frame before it as history.
constexpr int indexed_job_size = 4 << 20;

// True when two names would name one file on Windows (common/payload_names.h): the frames of
// such records would write one file from two places at once, so they are packed in the
// sequential form instead.
bool names_collide_without_case(const std::vector<PayloadRecord>& records);

// Writes magic, index, frames and the standard trailer to file, which must be seekable and
// empty. False with result.error set on failure.
bool write_indexed_payload(std::FILE* file, const std::vector<PayloadRecord>& records,
                           const PayloadWriteOptions& options, PayloadWriteResult& result);
