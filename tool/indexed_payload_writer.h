#pragma once
// The indexed form of the payload (common/payload_index.h): the index frame, then the record
// stream cut into frames of indexed_frame_size decoded bytes that are compressed independently,
// on every core, and written in order. The output does not depend on the number of threads.

#include "tool/payload_writer.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Decoded bytes per frame (the last one may be shorter).
constexpr std::uint32_t indexed_frame_size = 4u << 20;

// True when two names would name one file on Windows (letters compared without case): the
// frames of such records would write one file from two places at once, so they are packed in
// the sequential form instead.
bool names_collide_without_case(const std::vector<PayloadRecord>& records);

// Writes magic, index, frames and the standard trailer to file, which must be seekable and
// empty. False with result.error set on failure.
bool write_indexed_payload(std::FILE* file, const std::vector<PayloadRecord>& records,
                           const PayloadWriteOptions& options, PayloadWriteResult& result);
