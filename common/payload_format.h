#pragma once
// The attached payload's byte format, shared by the launcher that reads it and the build tool
// that writes it: "ZEQ", then Zstandard frames whose decoded bytes are the record stream. A
// record is a UTF-16LE name, a 0x0000 unit, a 64-bit little-endian size and that many content
// bytes; a record with an empty name ends the stream.

#include <cstddef>
#include <cstdint>

constexpr unsigned char payload_magic[3] = {0x5A, 0x45, 0x51}; // "ZEQ"
constexpr std::size_t payload_magic_size = sizeof(payload_magic);

// The window the build tool gives every frame of the sequential form, and the largest that one
// of its frames may declare; the indexed form's frames have smaller ones (common/payload_index.h).
constexpr int payload_window_log = 27;
// Largest frame window the reader accepts: 2^27 + 1 bytes, so that a single-segment frame of
// another writer whose content is one byte over 2^27 still decodes.
constexpr std::size_t payload_max_window = (std::size_t{1} << payload_window_log) + 1;

// A record name holds 1 to 1023 units; with its terminator it fits 1024.
constexpr std::size_t record_name_capacity = 1024;
constexpr std::size_t record_name_max_units = record_name_capacity - 1;
// A component of a name holds at most this many units: the most that NTFS, FAT and the system's
// own calls take for one file or folder name, whatever room the whole path leaves.
constexpr std::size_t record_component_max_units = 255;
// target_dir, a backslash and the name, with the terminator.
constexpr std::size_t record_path_capacity = 4096;
