#pragma once
// Writes the attached payload that the launcher unpacks: the bytes "ZEQ", then Zstandard frames
// whose decoded bytes are the record stream, then (normally) nine trailing bytes.
//
// Record stream: for each record its name as UTF-16LE units, the unit 0x0000, its size as a
// 64-bit little-endian number and its contents; after the last record one unit 0x0000.
//
// Typical use by the build tool:
//
//   std::vector<PayloadRecord> records;
//   std::string error;
//   if (!collect_folder_records(folder, "main.dll", records, error)) { report(error); }
//   PayloadWriteOptions options;
//   options.progress = [](std::uint64_t done, std::uint64_t total) { ... };
//   const PayloadWriteResult result = write_payload(output_file, records, options);
//   if (!result) { report(result.error); }
//
// The contents of file records are streamed from disk in chunks while they are compressed, so
// the size of an application does not decide the memory the writer needs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One archived file.
struct PayloadRecord {
    // Path relative to the unpack directory: components separated by backslashes, no leading
    // backslash, at least one unit, no unit 0x0000.
    std::u16string name;
    // Number of content bytes. For a file record, the file must still hold exactly this many
    // bytes when the payload is written.
    std::uint64_t size = 0;
    // The file whose bytes are the contents; empty for an in-memory record.
    std::filesystem::path source;
    // The contents of an in-memory record (source empty).
    std::string contents;
};

// An in-memory record (for tests and generated files).
PayloadRecord memory_record(std::u16string name, std::string contents);

// Strict UTF-8 to UTF-16 conversion: false for malformed, overlong or surrogate sequences.
bool utf8_to_utf16(std::string_view text, std::u16string& result);

// Appends the records of an application folder to records, in this order:
//   1. the main library, main_library being its path relative to folder (UTF-8; '/' or '\'
//      between components);
//   2. every other regular file directly in folder, in ascending order of the UTF-16 units of
//      its name;
//   3. every regular file in a subfolder, at any depth, in ascending order of the UTF-16 units of
//      its relative path written with backslashes.
// File names are taken as UTF-8. Symbolic links to files count as files; symbolic links to
// folders are not followed. Empty folders are not carried.
// Returns false with a message in error when the folder cannot be read, the main library is
// not a file in it, or a file's name is not valid UTF-8, contains a backslash or is longer than
// the launcher accepts (1023 units); records is then left unchanged.
bool collect_folder_records(const std::filesystem::path& folder, std::string_view main_library,
                            std::vector<PayloadRecord>& records, std::string& error);

enum class PayloadTrailer {
    standard, // 0x00 and the 64-bit little-endian payload length minus 8
    none,
    custom, // PayloadWriteOptions::custom_trailer
};

struct PayloadWriteOptions {
    // Zstandard compression level (1 to ZSTD_maxCLevel(); negative levels are faster still).
    int compression_level = 19;
    // Compression threads: -1 for one per processor core, 0 to compress on the calling thread.
    // Falls back to the calling thread when libzstd has no thread support.
    int worker_count = -1;
    // Called after every chunk with the record stream bytes compressed so far and their total.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;

    // The rest is for tests: payloads as other writers may produce them, and damaged ones.

    // Decoded offsets at which the current frame ends and a new one begins, even inside a name
    // or a size field. Any order; offsets past the end of the stream are an error.
    std::vector<std::uint64_t> frame_splits;
    // Decoded offsets at which a skippable frame is placed between the frames (0: before the
    // first frame; the stream's length: after the last one). A skippable frame inside the
    // stream splits it there. An offset given n times places n skippable frames.
    std::vector<std::uint64_t> skippable_frames;
    // Adds the 32-bit content checksum to every frame.
    bool content_checksum = false;
    PayloadTrailer trailer = PayloadTrailer::standard;
    std::string custom_trailer;
    // Decoded bytes written after the terminator.
    std::string bytes_after_terminator;
    // Number of bytes cut off the end of the decoded stream (terminator and extra bytes
    // included): 2 leaves the terminator out.
    std::uint64_t truncate_decoded = 0;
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

// Writes the payload of records to output (created or replaced). Every frame is written by the
// streaming compressor with a 2^27-byte window and neither content size nor dictionary
// identifier (frame header descriptor 0x00, window descriptor 0x88; with content_checksum, 0x04
// and 0x88). On failure the result carries a message and output is removed.
PayloadWriteResult write_payload(const std::filesystem::path& output,
                                 const std::vector<PayloadRecord>& records,
                                 const PayloadWriteOptions& options = {});
