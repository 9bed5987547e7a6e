#pragma once
// The record stream's own bytes around the contents (common/payload_format.h) and the trailer
// after the frames, laid out once for both writers.

#include "tool/little_endian_writing.h"
#include "tool/payload/payload_record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The unit 0x0000 that ends the stream, where the next record's name would begin.
constexpr std::size_t record_terminator_size = 2;

// The name's units, the unit 0x0000 and the 64-bit size.
constexpr std::uint64_t record_header_size(std::size_t name_units) {
    return 2 * std::uint64_t{name_units} + 2 + 8;
}

inline void append_record_header(std::string& bytes, std::u16string_view name, std::uint64_t size) {
    for (char16_t unit : name) {
        append_le(bytes, unit, 2);
    }
    append_le(bytes, 0, 2);
    append_le(bytes, size, 8);
}

inline void append_record_terminator(std::string& bytes) {
    append_le(bytes, 0, record_terminator_size);
}

// The decoded length of the stream of records, the terminator included.
inline std::uint64_t record_stream_length(const std::vector<PayloadRecord>& records) {
    std::uint64_t length = record_terminator_size;
    for (const PayloadRecord& record : records) {
        length += record_header_size(record.name.size()) + record.size;
    }
    return length;
}

// The byte 0x00 and the payload's whole length, trailer included, minus 8: from the end of the
// image a reader finds where the payload begins.
constexpr std::size_t payload_trailer_size = 9;

inline std::string payload_trailer(std::uint64_t length_before_trailer) {
    std::string trailer(1, '\0');
    append_le(trailer, length_before_trailer + payload_trailer_size - 8, 8);
    return trailer;
}
