#pragma once
// The sequential decoding over the attached payload: a Zstandard stream decoded through a
// 128 KiB buffer, read front to back in requests of exact size.

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_DCtx_setMaxWindowSize
#include <zstd.h>

#include "platform/launch_error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// The payload where the loader mapped it: its first byte and its length, the magic included.
struct PayloadBytes {
    const unsigned char* start;
    std::uint64_t length;
};

// The decoded bytes that one decoding call may produce; not zstd's window, which the format
// bounds (payload_max_window).
constexpr std::size_t payload_buffer_size = 131072;

// One reading of the payload, owned by whoever reads it: what it allocated goes with it.
struct PayloadReader {
    PayloadReader() = default;
    PayloadReader(const PayloadReader&) = delete;
    PayloadReader& operator=(const PayloadReader&) = delete;
    ~PayloadReader();

    ZSTD_DCtx* decoder = nullptr;
    unsigned char* buffer = nullptr;
    // zstd's view of the compressed bytes and of the decoded ones in buffer: output.pos is the
    // buffer's fill, read_position the next byte to hand out.
    ZSTD_inBuffer input{};
    ZSTD_outBuffer output{};
    std::size_t read_position = 0;
    // What the last decode call returned: 0 once a frame has ended, its checksum checked, and
    // all of it has been delivered.
    std::size_t decode_status = 0;
};

// Checks the magic, allocates the buffer and the decoder; whatever reader held is released
// first.
LaunchError open_payload_reader(PayloadReader& reader, PayloadBytes payload);

// The parent's opening: as above, and once it is open the run's cleanup is armed, since the
// decoding that writes into the run directory starts.
LaunchError open_payload_reader(PayloadReader& reader, PayloadBytes payload,
                                std::atomic<bool>& cleanup_armed);

// Copies exactly count (> 0) next decoded bytes to destination; a damaged payload when the
// stream cannot deliver them.
LaunchError read_payload_bytes(PayloadReader& reader, void* destination, std::uint64_t count);

// Parent role, after the terminator: decodes the rest of the frame that holds it, output
// discarded, so that the frame's checksum, which covers the records before the terminator too,
// has been checked before the application starts. Nothing to do when the frame ended with the
// terminator, as the build tool writes it. A damaged payload when the frame is damaged or cut
// short.
LaunchError finish_payload_frame(PayloadReader& reader);

// Releases the decoder and the buffer before the reader's own end.
void close_payload_reader(PayloadReader& reader);
