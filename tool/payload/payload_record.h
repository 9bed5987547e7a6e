#pragma once
// One file of an application as the payload carries it.

#include <cstdint>
#include <filesystem>
#include <string>

// One archived file.
struct PayloadRecord {
    // Path relative to the unpack directory: components separated by backslashes, no leading
    // backslash, at least one unit, no unit 0x0000.
    std::u16string name;
    // Number of content bytes. For a file record, the file must still hold exactly this many
    // bytes when the payload is written.
    std::uint64_t size = 0;
    // The file whose bytes are the contents; empty for an in-memory record.
    std::filesystem::path source;
    // The contents of an in-memory record (source empty).
    std::string contents;
};

// An in-memory record (for tests and generated files).
inline PayloadRecord memory_record(std::u16string name, std::string contents) {
    PayloadRecord record;
    record.name = std::move(name);
    record.size = contents.size();
    record.contents = std::move(contents);
    return record;
}
