#pragma once
// Writes the attached payload that the launcher unpacks: the bytes "ZEQ", then (in the indexed
// form, the default) the index frame, then Zstandard frames whose decoded bytes are the record
// stream, then the nine-byte trailer (tool/payload/record_stream.h).
//
// Record stream: for each record its name as UTF-16LE units, the unit 0x0000, its size as a
// 64-bit little-endian number and its contents; after the last record one unit 0x0000.
//
// Typical use by the build tool:
//
//   std::vector<PayloadRecord> records;   // tool/folder/folder_records.h
//   std::string error;
//   if (!collect_folder_records(folder, "main.dll", records, error)) { report(error); }
//   PayloadWriteOptions options;
//   options.progress = [](std::uint64_t done, std::uint64_t total,
//                         std::u16string_view reading) { ... };
//   const PayloadWriteResult result = write_payload(output_file, records, options);
//   if (!result) { report(result.error); }
//
// The contents of file records are streamed from disk in chunks while they are compressed, so
// the size of an application does not decide the memory the writer needs.

#include "tool/payload/payload_record.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct PayloadWriteOptions {
    // Zstandard compression level (1 to ZSTD_maxCLevel(); negative levels are faster still).
    int compression_level = 19;
    // Compression threads: -1 for one per processor core, 0 to compress on the calling thread.
    // Falls back to the calling thread when libzstd has no thread support. The indexed form
    // compresses through at least one of libzstd's own threads even with 0, so that its bytes
    // are the same for every count.
    int worker_count = -1;
    // The 32-bit content checksum at the end of every frame. Without it a damaged payload can
    // decode without an error, and the launcher would run the application on altered files.
    bool content_checksum = true;
    // The sequential form: one frame with a 2^27-byte window and no index, which every reader
    // decodes front to back on one thread. Otherwise the indexed form
    // (tool/payload/indexed_payload_writer.h).
    bool single_frame = false;
    // Called often while the compressor works (after each of its calls, so the caller throttles
    // what it shows): the record stream bytes that the compressor has really compressed so far,
    // their total, and the name of the record being read (empty before the first one and once
    // all are read). With compression threads the reading runs far ahead of the compression;
    // done does not. The last call, after the payload is written, has done == total.
    std::function<void(std::uint64_t done, std::uint64_t total, std::u16string_view reading)>
        progress;
};

// Where a frame lies in the payload file.
struct PayloadFrame {
    std::uint64_t offset = 0; // from the payload's first byte
    std::uint64_t size = 0;
    bool skippable = false;
};

struct PayloadWriteResult {
    std::string error; // empty on success
    std::uint64_t payload_length = 0;
    std::uint64_t decoded_length = 0;
    std::vector<PayloadFrame> frames;

    explicit operator bool() const { return error.empty(); }
};

// Writes the payload of records to output (created or replaced): in the indexed form
// (tool/payload/indexed_payload_writer.h), or in one frame of the sequential form
// (tool/payload/sequential_encoder.h) with single_frame or when two names would name one file.
// On failure the result carries a message and output is removed.
PayloadWriteResult write_payload(const std::filesystem::path& output,
                                 const std::vector<PayloadRecord>& records,
                                 const PayloadWriteOptions& options = {});

// The records that the tool may pack: every name has at least one unit and no NUL unit, and an
// in-memory record holds as many bytes as its size says. False with a message in error
// otherwise.
bool check_payload_records(const std::vector<PayloadRecord>& records, std::string& error);

// Creates output (or replaces it), lets write put the payload into it and closes it. On failure
// output is removed and the result carries a message. Once it is written, progress (when given)
// is told that all total decoded bytes are done.
PayloadWriteResult write_payload_file(
    const std::filesystem::path& output, std::uint64_t total,
    const std::function<void(std::uint64_t done, std::uint64_t total, std::u16string_view reading)>&
        progress,
    const std::function<bool(std::FILE* file, PayloadWriteResult& result)>& write);
