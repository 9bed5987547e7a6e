/*
 * Turns the compressed payload into a sequence of decoded bytes, one buffer at a time. Opening
 * leaves the buffer empty, so the first read has to decode. Reading and finishing both refill
 * through decode_into_buffer, and the reader carries the input position, the buffer's fill and the
 * last decode status from one call to the next.
 */
#include "payload/payload_reader.h"

#include "common/payload_format.h"
#include "platform/launch_error.h"

#include <cstdlib>
#include <cstring>

PayloadReader::~PayloadReader() {
    close_payload_reader(*this);
}

LaunchError open_payload_reader(PayloadReader& reader, PayloadBytes payload) {
    // Reopening a reader would otherwise leak its old decoder and buffer.
    close_payload_reader(reader);
    reader.input = {};
    reader.output = {};
    reader.read_position = 0;
    reader.decode_status = 0;
    // Checked before anything is allocated, so a foreign payload costs nothing.
    const bool magic_matches = payload.start[0] == payload_magic[0] &&
                               payload.start[1] == payload_magic[1] &&
                               payload.start[2] == payload_magic[2];
    if (!magic_matches) {
        return launch_error(LaunchErrorKind::payload_missing);
    }
    reader.buffer = static_cast<unsigned char*>(std::malloc(payload_buffer_size));
    if (reader.buffer == nullptr) {
        return launch_error(LaunchErrorKind::memory);
    }
    reader.decoder = ZSTD_createDCtx();
    if (reader.decoder == nullptr) {
        // The buffer allocated above stays in reader; the next open, a close or the destructor
        // frees it.
        return launch_error(LaunchErrorKind::memory);
    }
    // The limit is the format's, not whatever default the linked libzstd has.
    ZSTD_DCtx_setMaxWindowSize(reader.decoder, payload_max_window);
    // The magic is not part of the Zstandard stream, so the decoder starts just after it.
    reader.input.src = payload.start + payload_magic_size;
    reader.input.size = payload.length - payload_magic_size;
    reader.input.pos = 0;
    reader.output.dst = reader.buffer;
    return {};
}

LaunchError open_payload_reader(PayloadReader& reader, PayloadBytes payload,
                                std::atomic<bool>& cleanup_armed) {
    if (const LaunchError error = open_payload_reader(reader, payload)) {
        return error;
    }
    // Reached only on success: a failed open leaves the flag as it was.
    cleanup_armed.store(true);
    return {};
}

namespace {

// One decoding call into the emptied buffer; filled tells whether it filled the whole buffer.
LaunchError decode_into_buffer(PayloadReader& reader, bool& filled) {
    // Overwrites whatever the buffer held, so a caller that still needs unread bytes must copy
    // them out first.
    reader.output.dst = reader.buffer;
    reader.output.size = payload_buffer_size;
    reader.output.pos = 0;
    reader.read_position = 0;
    reader.decode_status = ZSTD_decompressStream(reader.decoder, &reader.output, &reader.input);
    if (ZSTD_isError(reader.decode_status)) {
        return launch_error(LaunchErrorKind::payload_damaged);
    }
    filled = reader.output.pos == payload_buffer_size;
    return {};
}

} // namespace

LaunchError read_payload_bytes(PayloadReader& reader, void* destination, std::uint64_t count) {
    auto* out = static_cast<unsigned char*>(destination);
    // A call that filled the whole buffer may have more decoded output pending inside the
    // decoder even when all input has been consumed.
    bool last_call_filled = false;
    for (;;) {
        const std::size_t unread = reader.output.pos - reader.read_position;
        if (unread > 0) {
            // A request may span refills: with count 10 and 4 bytes unread, this pass takes 4, and
            // the next ones decode and take the remaining 6.
            const std::size_t take = count < unread ? static_cast<std::size_t>(count) : unread;
            std::memcpy(out, reader.buffer + reader.read_position, take);
            reader.read_position += take;
            out += take;
            count -= take;
            if (count == 0) {
                return {};
            }
        } else if (reader.input.pos < reader.input.size || last_call_filled) {
            if (const LaunchError error = decode_into_buffer(reader, last_call_filled)) {
                return error;
            }
        } else {
            // Bytes copied by earlier passes stay in destination, so its contents are incomplete
            // after an error.
            return launch_error(LaunchErrorKind::payload_damaged);
        }
    }
}

LaunchError finish_payload_frame(PayloadReader& reader) {
    // Taken from the buffer's fill, because the last decoding call was made by an earlier read.
    bool last_call_filled = reader.output.pos == payload_buffer_size;
    while (reader.decode_status != 0) {
        // With no input left and room to spare in the last call, further decoding could not
        // advance, and the loop would not end properly on a cut frame.
        if (reader.input.pos == reader.input.size && !last_call_filled) {
            return launch_error(LaunchErrorKind::payload_damaged);
        }
        if (const LaunchError error = decode_into_buffer(reader, last_call_filled)) {
            return error;
        }
    }
    return {};
}

void close_payload_reader(PayloadReader& reader) {
    // Both release functions accept null, and the pointers are cleared, so closing twice, as an
    // explicit close followed by the destructor does, is harmless.
    ZSTD_freeDCtx(reader.decoder);
    reader.decoder = nullptr;
    std::free(reader.buffer);
    reader.buffer = nullptr;
}
