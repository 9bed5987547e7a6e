#pragma once
// For tests: payloads as other writers may produce them, and damaged ones. The build tool never
// writes these forms; the tests' fixture generator and the writer's own tests do.

#include "tool/payload/payload_writer.h"

#include <cstdint>
#include <string>
#include <vector>

enum class PayloadTrailer {
    standard, // 0x00 and the 64-bit little-endian payload length minus 8
    none,
    custom, // PayloadTestWriteOptions::custom_trailer
};

struct PayloadTestWriteOptions : PayloadWriteOptions {
    // Decoded offsets at which the current frame ends and a new one begins, even inside a name
    // or a size field. Any order; offsets past the end of the stream are an error.
    std::vector<std::uint64_t> frame_splits;
    // Decoded offsets at which a skippable frame is placed between the frames (0: before the
    // first frame; the stream's length: after the last one). A skippable frame inside the
    // stream splits it there. An offset given n times places n skippable frames.
    std::vector<std::uint64_t> skippable_frames;
    PayloadTrailer trailer = PayloadTrailer::standard;
    std::string custom_trailer;
    // Decoded bytes written after the terminator.
    std::string bytes_after_terminator;
    // Number of bytes cut off the end of the decoded stream (terminator and extra bytes
    // included): 2 leaves the terminator out.
    std::uint64_t truncate_decoded = 0;
    // The names as given, in the indexed form too: even a NUL unit inside one, and names that
    // would name one file, which the writer otherwise packs in the sequential form. For payloads
    // that a launcher must refuse.
    bool any_names = false;
};

// write_payload with the forms above; the standard form when they keep their defaults.
PayloadWriteResult write_payload(const std::filesystem::path& output,
                                 const std::vector<PayloadRecord>& records,
                                 const PayloadTestWriteOptions& options);
