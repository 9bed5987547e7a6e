#pragma once
// The archive of the zlib-based extractor: every file deflated on its own, one after another.
//
//   "BZL1", entry count (u32)
//   per entry: name length in units (u16), name (UTF-16LE, backslashes), size (u64),
//              compressed size (u64), the zlib stream of the contents
//
// All numbers little-endian, no padding.

#include <cstdint>

constexpr unsigned char zlib_archive_magic[4] = {'B', 'Z', 'L', '1'};
