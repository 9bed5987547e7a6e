#pragma once
// What the commands print: a refusal, and the pieces of their summary lines.

#include "tool/payload/payload_listing.h"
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

// A "file" in every count that the tool prints is one of the application's files: the two
// records that --run adds (tool/folder/runner_records.h) are named apart, as the runner's.
struct PackedCounts {
    std::size_t files = 0;
    std::uint64_t file_bytes = 0;
    std::size_t added_files = 0;
    std::uint64_t added_bytes = 0;
};

// What a packed folder became: the user's files and their size, what the tool added to them,
// the payload's size and its share of everything packed.
std::string packed_text(const PackedCounts& counts, std::uint64_t payload_bytes);

// records as gather_folder (tool/cli/packing.h) made them, with run the runner's among them.
PackedCounts packed_counts(const std::vector<PayloadRecord>& records, bool run,
                           std::uint64_t input_bytes);

// The records of a payload read back: with the runner's apart when it was packed with --run
// (its first record is the runner library and its settings record is there).
PackedCounts listed_counts(const std::vector<ListedRecord>& records);

// "3 files, 1200 bytes", and ", and the --run runner's 2 files, 9000 bytes" when it has them.
std::string listed_files_text(const PackedCounts& counts);
