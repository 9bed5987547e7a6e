#pragma once
// What the commands print: a refusal, and the pieces of their summary lines.

#include "tool/payload/payload_record.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Prints the one-line refusal on standard error; returns exit_refused.
int refuse(const std::string& message);

// "12.3 MB", in millions of bytes.
std::string megabytes(std::uint64_t bytes);

// "2.1 s" since start.
std::string seconds_since(std::chrono::steady_clock::time_point start);

// "1 file", "2 files".
std::string count_of_files(std::size_t count);

// What a packed folder became: the user's files and their size, what the tool added to them,
// the payload's size and its share of everything packed.
std::string packed_text(std::size_t file_count, std::uint64_t file_bytes, std::uint64_t added_bytes,
                        std::uint64_t payload_bytes);

// The user's own files among records and their size, and the size of what --run added.
struct PackedCounts {
    std::size_t files = 0;
    std::uint64_t file_bytes = 0;
    std::uint64_t added_bytes = 0;
};

// records as gather_folder (tool/cli/packing.h) made them, with run the runner's among them.
PackedCounts packed_counts(const std::vector<PayloadRecord>& records, bool run,
                           std::uint64_t input_bytes);
