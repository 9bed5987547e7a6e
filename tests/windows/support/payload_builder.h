#pragma once
// Payloads built in memory for tests that drive the payload reader directly:
//
//   const std::vector<unsigned char> payload =
//       build_payload(build_record_stream({{L"main.dll", "MZ"}, {L"data\\a.txt", "abc"}}));
//   open_payload_reader(reader, payload_bytes(payload));
//
// build_payload wraps any byte stream, so a test can also hand it a record stream that is
// deliberately broken (cut short, a name without its terminator, ...).

#include "payload/payload_reader.h"

#include <string>
#include <vector>

struct TestRecord {
    std::wstring name;    // UTF-16 units as stored, backslashes between components
    std::string contents; // bytes, unchanged
};

// The decoded form: each record's name, a 0x0000 unit, its 64-bit little-endian size and its
// contents, then the terminating empty name.
std::vector<unsigned char> build_record_stream(const std::vector<TestRecord>& records);

// "ZEQ", one Zstandard frame of stream (ZSTD_compress at level compression_level), then the
// trailing bytes the build tool writes: 0x00 and the payload's length minus 8, as a 64-bit
// little-endian number.
std::vector<unsigned char> build_payload(const std::vector<unsigned char>& stream,
                                         int compression_level = 3);

// The payload as the reader takes it; payload must outlive the reading.
PayloadBytes payload_bytes(const std::vector<unsigned char>& payload);
