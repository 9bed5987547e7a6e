/*
 * Assembles payload bytes in memory, in two stages. The first flattens records into the decoded
 * stream; the second compresses any stream into one frame and puts the magic before it and the
 * trailer after it. Both write numbers byte by byte, so the result does not depend on the
 * machine's byte order.
 */
#include "tests/windows/support/payload_builder.h"

#include "common/payload_format.h"
#include "payload/payload_reader.h"

#include <zstd.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Lowest byte first: 0x0102 becomes 02 01 and six zero bytes.
void append_u64(std::vector<unsigned char>& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

void append_unit(std::vector<unsigned char>& out, wchar_t unit) {
    out.push_back(static_cast<unsigned char>(unit & 0xFF));
    out.push_back(static_cast<unsigned char>(unit >> 8 & 0xFF));
}

} // namespace

std::vector<unsigned char> build_record_stream(const std::vector<TestRecord>& records) {
    std::vector<unsigned char> stream;
    for (const TestRecord& record : records) {
        for (wchar_t unit : record.name) {
            append_unit(stream, unit);
        }
        append_unit(stream, 0);
        append_u64(stream, record.contents.size());
        stream.insert(stream.end(), record.contents.begin(), record.contents.end());
    }
    append_unit(stream, 0);
    return stream;
}

std::vector<unsigned char> build_payload(const std::vector<unsigned char>& stream,
                                         int compression_level) {
    std::vector<unsigned char> payload(payload_magic, payload_magic + payload_magic_size);
    const std::size_t bound = ZSTD_compressBound(stream.size());
    // Room for the worst case, so that compression cannot run out of space; the resize below cuts
    // it to the real size.
    payload.resize(payload_magic_size + bound);
    const std::size_t frame_size = ZSTD_compress(payload.data() + payload_magic_size, bound,
                                                 stream.data(), stream.size(), compression_level);
    if (ZSTD_isError(frame_size)) {
        ADD_FAILURE() << "ZSTD_compress failed: " << ZSTD_getErrorName(frame_size);
        return {};
    }
    payload.resize(payload_magic_size + frame_size);
    // Counted by the size taken next: with 24 bytes so far, 24 is written and the payload ends up
    // 32 long.
    payload.push_back(0x00);
    // The number's own offset, which is the final length minus 8.
    append_u64(payload, payload.size());
    return payload;
}

PayloadBytes payload_bytes(const std::vector<unsigned char>& payload) {
    return PayloadBytes{payload.data(), payload.size()};
}
