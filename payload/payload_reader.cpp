#include "payload/payload_reader.h"

#include "common/launcher_state.h"
#include "common/payload_format.h"
#include "platform/launch_error.h"

#include <cstdlib>
#include <cstring>

PayloadReader payload_reader;

LaunchError open_payload_reader() {
    PayloadReader& reader = payload_reader;
    // Checked before anything is allocated, so a foreign payload costs nothing.
    const bool magic_matches = reader.payload_start[0] == payload_magic[0] &&
                               reader.payload_start[1] == payload_magic[1] &&
                               reader.payload_start[2] == payload_magic[2];
    reader.payload_start += payload_magic_size;
    if (!magic_matches) {
        return launch_error(LaunchErrorKind::payload_missing);
    }
    reader.window = static_cast<unsigned char*>(std::malloc(payload_window_size));
    if (reader.window == nullptr) {
        return launch_error(LaunchErrorKind::memory);
    }
    reader.decoder = ZSTD_createDCtx();
    if (reader.decoder == nullptr) {
        return launch_error(LaunchErrorKind::memory);
    }
    // The limit is the format's, not whatever default the linked libzstd has.
    ZSTD_DCtx_setMaxWindowSize(reader.decoder, payload_max_window);
    reader.input_record.src = reader.payload_start;
    reader.input_record.size = reader.payload_length - payload_magic_size;
    reader.input_record.pos = 0;
    reader.output_record.dst = reader.window;
    launcher_state.cleanup_armed.store(true);
    return {};
}

namespace {

// One decoding call into the emptied window; filled tells whether it filled the whole window.
LaunchError decode_into_window(PayloadReader& reader, bool& filled) {
    reader.output_record.dst = reader.window;
    reader.output_record.size = payload_window_size;
    reader.output_record.pos = 0;
    reader.read_position = 0;
    reader.decode_status =
        ZSTD_decompressStream(reader.decoder, &reader.output_record, &reader.input_record);
    if (ZSTD_isError(reader.decode_status)) {
        return launch_error(LaunchErrorKind::payload_damaged);
    }
    filled = reader.output_record.pos == payload_window_size;
    return {};
}

} // namespace

LaunchError read_payload_bytes(void* destination, std::uint64_t count) {
    PayloadReader& reader = payload_reader;
    auto* out = static_cast<unsigned char*>(destination);
    // A call that filled the whole window may have more decoded output pending inside the
    // decoder even when all input has been consumed.
    bool last_call_filled = false;
    for (;;) {
        const std::size_t unread = reader.output_record.pos - reader.read_position;
        if (unread > 0) {
            const std::size_t take = count < unread ? static_cast<std::size_t>(count) : unread;
            std::memcpy(out, reader.window + reader.read_position, take);
            reader.read_position += take;
            out += take;
            count -= take;
            if (count == 0) {
                return {};
            }
        } else if (reader.input_record.pos < reader.input_record.size || last_call_filled) {
            if (const LaunchError error = decode_into_window(reader, last_call_filled)) {
                return error;
            }
        } else {
            return launch_error(LaunchErrorKind::payload_damaged);
        }
    }
}

LaunchError finish_payload_frame() {
    PayloadReader& reader = payload_reader;
    bool last_call_filled = reader.output_record.pos == payload_window_size;
    while (reader.decode_status != 0) {
        if (reader.input_record.pos == reader.input_record.size && !last_call_filled) {
            return launch_error(LaunchErrorKind::payload_damaged);
        }
        if (const LaunchError error = decode_into_window(reader, last_call_filled)) {
            return error;
        }
    }
    return {};
}

void close_payload_reader() {
    ZSTD_freeDCtx(payload_reader.decoder);
    payload_reader.decoder = nullptr;
    std::free(payload_reader.window);
    payload_reader.window = nullptr;
}
