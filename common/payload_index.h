#pragma once
// The payload's index: one skippable frame right after the magic that says where every record
// lies in the decoded stream and where every frame lies in the payload and in the stream, so
// that a reader can decode the frames independently, in any order, on several threads. A
// reader that knows nothing of it skips it as it skips any skippable frame; the frames after it
// still decode, front to back, into the one record stream of common/payload_format.h.
//
// Skippable frame: magic payload_index_magic, 32-bit size of the contents, the contents:
//
//   offset  size  field
//   0       4     tag "BOFX"
//   4       4     version (payload_index_version)
//   8       4     CRC-32 (common/crc32.h) of the contents from offset 12 to their end
//   12      4     record count R (at least 1; the first record is the main library)
//   16      4     frame count F (at least 1)
//   20      4     name units N: all names, one after another, without terminators
//   24      8     length of the decoded stream, the terminator included
//   32      24 F  frames: compressed offset from the payload's first byte (8), decoded offset
//                 (8), compressed size (4), decoded size (4)
//   ...     24 R  records: offset of the contents in the decoded stream (8), size (8), offset
//                 of the name in the name units (4), its number of units (4)
//   ...     2 N   the names, UTF-16LE
//
// All numbers are little-endian. The frames follow the index frame and each other without a
// gap, in the order of their decoded offsets, and together decode to the whole stream; each
// frame is a Zstandard frame of its own, decodable without any other, that declares its content
// size and needs a window of at most 2^payload_index_window_log bytes. Records and names come
// in stream order.

#include "common/crc32.h"
#include "common/little_endian.h"
#include "common/payload_format.h"
#include "common/payload_names.h"

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t payload_index_magic = 0x184D2A5B;
constexpr unsigned char payload_index_tag[4] = {'B', 'O', 'F', 'X'};
constexpr std::uint32_t payload_index_version = 1;

constexpr std::size_t payload_index_header_size = 32;
constexpr std::size_t payload_index_frame_entry_size = 24;
constexpr std::size_t payload_index_record_entry_size = 24;

// The largest decoded frame that an indexed payload may have.
constexpr std::uint32_t payload_index_max_frame_size = 32u << 20;

// The largest window that a frame of an indexed payload may ask for, as a power of two: a
// reader decodes a frame in one pass through this much history, however long the frame, so
// this rather than the frame's size bounds its memory per thread. A frame that asks for more is
// a damaged payload.
constexpr int payload_index_window_log = 23;

struct PayloadIndexFrame {
    std::uint64_t compressed_offset;
    std::uint64_t decoded_offset;
    std::uint32_t compressed_size;
    std::uint32_t decoded_size;
};

struct PayloadIndexRecord {
    std::uint64_t content_offset;
    std::uint64_t size;
    std::uint32_t name_offset;
    std::uint32_t name_units;
};

// A view of an index where it lies in the payload; nothing is copied.
struct PayloadIndex {
    const unsigned char* frames;
    const unsigned char* records;
    const unsigned char* names;
    std::uint32_t record_count;
    std::uint32_t frame_count;
    std::uint32_t name_units;
    std::uint64_t stream_length;
    // The largest decoded size among the frames.
    std::uint32_t largest_frame;
};

enum class PayloadIndexStatus {
    absent,  // no index: the payload is read front to back
    valid,   // an index that agrees with itself and with the payload's length
    damaged, // an index that the payload cannot be read by
};

inline PayloadIndexFrame payload_index_frame(const PayloadIndex& index, std::uint32_t i) {
    const unsigned char* entry = index.frames + std::size_t{i} * payload_index_frame_entry_size;
    return {read_le(entry, 8), read_le(entry + 8, 8), read_le32(entry + 16), read_le32(entry + 20)};
}

inline PayloadIndexRecord payload_index_record(const PayloadIndex& index, std::uint32_t i) {
    const unsigned char* entry = index.records + std::size_t{i} * payload_index_record_entry_size;
    return {read_le(entry, 8), read_le(entry + 8, 8), read_le32(entry + 16), read_le32(entry + 20)};
}

inline char16_t payload_index_name_unit(const PayloadIndex& index, std::uint64_t unit) {
    return static_cast<char16_t>(read_le(index.names + 2 * unit, 2));
}

// The record's name, by the rule of common/payload_names.h. Its units are copied out of the
// index, where they lie unaligned.
inline bool payload_index_name_acceptable(const PayloadIndex& index,
                                          const PayloadIndexRecord& record) {
    if (record.name_units == 0 || record.name_units > record_name_max_units) {
        return false;
    }
    char16_t name[record_name_max_units];
    for (std::uint32_t i = 0; i < record.name_units; ++i) {
        name[i] = payload_index_name_unit(index, record.name_offset + i);
    }
    return payload_name_acceptable(name, record.name_units);
}

// Finds the index in front of the frames and checks it through: its version and checksum, the
// frames against each other and the payload's length, the records against each other and the
// stream's length, and every name by itself (whether two name one file is the reader's to
// find). Whether the records' headers in the stream say what the
// index says is left to the reader that decodes them.
inline PayloadIndexStatus find_payload_index(const unsigned char* payload,
                                             std::uint64_t payload_length, PayloadIndex& index) {
    const std::uint64_t frame_start = payload_magic_size;
    if (payload_length < frame_start + 8 + 4 ||
        read_le32(payload + frame_start) != payload_index_magic) {
        return PayloadIndexStatus::absent;
    }
    const unsigned char* contents = payload + frame_start + 8;
    for (std::size_t i = 0; i < sizeof payload_index_tag; ++i) {
        if (contents[i] != payload_index_tag[i]) {
            return PayloadIndexStatus::absent;
        }
    }
    const std::uint64_t contents_size = read_le32(payload + frame_start + 4);
    const std::uint64_t frames_start = frame_start + 8 + contents_size;
    if (contents_size < payload_index_header_size || frames_start > payload_length ||
        read_le32(contents + 4) != payload_index_version ||
        read_le32(contents + 8) != crc32_of(contents + 12, contents_size - 12)) {
        return PayloadIndexStatus::damaged;
    }
    index.record_count = read_le32(contents + 12);
    index.frame_count = read_le32(contents + 16);
    index.name_units = read_le32(contents + 20);
    index.stream_length = read_le(contents + 24, 8);
    if (index.record_count == 0 || index.frame_count == 0 ||
        payload_index_header_size + std::uint64_t{index.frame_count} * 24 +
                std::uint64_t{index.record_count} * 24 + std::uint64_t{index.name_units} * 2 !=
            contents_size) {
        return PayloadIndexStatus::damaged;
    }
    index.frames = contents + payload_index_header_size;
    index.records = index.frames + std::size_t{index.frame_count} * payload_index_frame_entry_size;
    index.names = index.records + std::size_t{index.record_count} * payload_index_record_entry_size;

    index.largest_frame = 0;
    std::uint64_t compressed = frames_start;
    std::uint64_t decoded = 0;
    for (std::uint32_t i = 0; i < index.frame_count; ++i) {
        const PayloadIndexFrame frame = payload_index_frame(index, i);
        if (frame.compressed_offset != compressed || frame.decoded_offset != decoded ||
            frame.compressed_size == 0 || frame.compressed_size > payload_length - compressed ||
            frame.decoded_size == 0 || frame.decoded_size > payload_index_max_frame_size) {
            return PayloadIndexStatus::damaged;
        }
        compressed += frame.compressed_size;
        decoded += frame.decoded_size;
        if (frame.decoded_size > index.largest_frame) {
            index.largest_frame = frame.decoded_size;
        }
    }
    if (decoded != index.stream_length) {
        return PayloadIndexStatus::damaged;
    }

    std::uint64_t header = 0;
    std::uint64_t name = 0;
    for (std::uint32_t i = 0; i < index.record_count; ++i) {
        const PayloadIndexRecord record = payload_index_record(index, i);
        if (record.name_offset != name || record.name_units > index.name_units - name ||
            !payload_index_name_acceptable(index, record) ||
            record.content_offset != header + 2 * std::uint64_t{record.name_units} + 10 ||
            record.content_offset > index.stream_length ||
            record.size > index.stream_length - record.content_offset) {
            return PayloadIndexStatus::damaged;
        }
        header = record.content_offset + record.size;
        name += record.name_units;
    }
    if (name != index.name_units || header + 2 != index.stream_length) {
        return PayloadIndexStatus::damaged;
    }
    return PayloadIndexStatus::valid;
}
