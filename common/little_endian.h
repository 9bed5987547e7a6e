#pragma once
// Little-endian numbers read out of byte buffers: the payload's index and sizes, PE and icon
// headers. The launcher and the build tool read them the same way.

#include <cstddef>
#include <cstdint>
#include <string_view>

// The count-byte number at bytes; the caller has checked that the bytes are there.
inline std::uint64_t read_le(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

inline std::uint32_t read_le32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(read_le(bytes, 4));
}

// The count-byte number at offset of bytes; the caller has checked that the bytes are there.
inline std::uint64_t read_le(std::string_view bytes, std::size_t offset, int count) {
    return read_le(reinterpret_cast<const unsigned char*>(bytes.data()) + offset, count);
}
