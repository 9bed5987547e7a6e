#pragma once
// Little-endian numbers written into byte buffers: the payload's sizes and index, PE and
// resource headers (common/little_endian.h reads them).

#include <cstddef>
#include <cstdint>
#include <string>

inline void append_le(std::string& bytes, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Over count bytes at offset, which the caller has checked are there.
inline void write_le(std::string& bytes, std::size_t offset, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}
