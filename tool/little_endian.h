#pragma once
// Little-endian numbers in byte buffers: the payload's sizes, PE and icon headers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The count-byte number at offset; the caller has checked that the bytes are there.
inline std::uint64_t read_le(std::string_view bytes, std::size_t offset, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    }
    return value;
}

inline void append_le(std::string& bytes, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}
