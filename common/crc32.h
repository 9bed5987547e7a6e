#pragma once
// CRC-32 (the polynomial of zlib and PNG, reflected 0xEDB88320), for the payload index's own
// checksum. Shared by the build tool that writes it and the launcher that checks it.

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc32_detail {

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

inline constexpr std::array<std::uint32_t, 256> table = make_table();

} // namespace crc32_detail

// The CRC-32 of size bytes at data; "123456789" gives 0xCBF43926.
inline std::uint32_t crc32_of(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        c = crc32_detail::table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}
