#pragma once
// What the headers of a file in an application folder say it is: a 64-bit Windows program of
// the console or GUI subsystem for --run, a 64-bit library that exports run_code for --main.
// The file is the user's: every offset in it is checked against its size before it is read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

enum class ImageKind {
    not_an_image,  // no PE header
    other_machine, // a PE image for another processor (32-bit x86, ARM64, ...)
    library,       // a 64-bit x86 DLL
    program,       // a 64-bit x86 executable that is no DLL
};

constexpr std::uint16_t subsystem_windows_gui = 2;
constexpr std::uint16_t subsystem_windows_console = 3;

struct ImageFacts {
    ImageKind kind = ImageKind::not_an_image;
    std::uint16_t machine = 0;   // IMAGE_FILE_HEADER.Machine
    std::uint16_t subsystem = 0; // the optional header's Subsystem
};

// The headers are at the start of the file: bytes may be only its first part (a few KiB).
ImageFacts inspect_image(std::string_view bytes);

// Whether a 64-bit image, bytes the whole file, exports a function by the name name.
bool exports_function(std::string_view bytes, std::string_view name);

// The processor that machine stands for, for a message ("32-bit x86", "ARM64", "machine 0x1c4").
std::string machine_name(std::uint16_t machine);

// The first count bytes of the file at path (all of a shorter one); false when it cannot be read.
bool read_file_start(const std::filesystem::path& path, std::size_t count, std::string& bytes);
