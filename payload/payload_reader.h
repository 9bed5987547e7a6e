#pragma once
// The one decoding state over the attached payload: a Zstandard stream decoded through a
// 128 KiB window, read front to back in requests of exact size.

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_DCtx_setMaxWindowSize
#include <zstd.h>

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
};

extern PayloadReader payload_reader;

// Checks the magic, allocates the window and the decoder, arms the cleanup. Ends the process
// on failure.
void open_payload_reader();

// Copies exactly count (> 0) next decoded bytes to destination. Ends the process when the
// stream cannot deliver them.
void read_payload_bytes(void* destination, std::uint64_t count);

// Releases the decoder and the window.
void close_payload_reader();
