#pragma once
// The one decoding state over the attached payload: a Zstandard stream decoded through a
// 128 KiB window, read front to back in requests of exact size.

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_DCtx_setMaxWindowSize
#include <zstd.h>

#include "platform/launch_error.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t payload_window_size = 131072;

struct PayloadReader {
    // Set by the main sequence before open_payload_reader: the payload's first byte and its
    // length with the magic included. The bytes stay where the loader mapped them.
    const unsigned char* payload_start;
    std::uint64_t payload_length;
    ZSTD_DCtx* decoder;
    unsigned char* window;
    ZSTD_inBuffer input_record;
    // output_record.pos is the window's fill; read_position the next byte to hand out.
    ZSTD_outBuffer output_record;
    std::size_t read_position;
    // What the last decode call returned: 0 once a frame has ended, its checksum checked, and
    // all of it has been delivered.
    std::size_t decode_status;
};

extern PayloadReader payload_reader;

// Checks the magic, allocates the window and the decoder, arms the cleanup.
LaunchError open_payload_reader();

// Copies exactly count (> 0) next decoded bytes to destination; a damaged payload when the
// stream cannot deliver them.
LaunchError read_payload_bytes(void* destination, std::uint64_t count);

// Parent role, after the terminator: decodes the rest of the frame that holds it, output
// discarded, so that the frame's checksum, which covers the records before the terminator too,
// has been checked before the application starts. Nothing to do when the frame ended with the
// terminator, as the build tool writes it. A damaged payload when the frame is damaged or cut
// short.
LaunchError finish_payload_frame();

// Releases the decoder and the window.
void close_payload_reader();
