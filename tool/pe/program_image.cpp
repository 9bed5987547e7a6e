/*
 * Inspects programs and libraries from their raw bytes: what kind of image they are, for which
 * machine, and whether they export a given name. Both queries first find the headers through
 * locate, and the export search then turns each address into a file offset through the section
 * that maps it. Ranges taken from the file are checked before they are read, so damaged bytes lead
 * to default facts or false. read_file_start supplies the leading bytes of a file and may return
 * fewer than asked.
 */
#include "tool/pe/program_image.h"

#include "common/little_endian.h"
#include "tool/pe/pe_layout.h"

#include <cstdio>
#include <fstream>

namespace {

constexpr std::uint16_t machine_amd64 = 0x8664;
constexpr std::uint16_t file_dll = 0x2000;
constexpr std::size_t export_directory_at = directories_at + 8 * export_directory_index;
// In the export directory.
constexpr std::size_t number_of_names_at = 24;
constexpr std::size_t address_of_names_at = 32;
constexpr std::size_t export_directory_size = 40;

// Whether bytes holds count bytes at offset.
bool holds(std::string_view bytes, std::uint64_t offset, std::uint64_t count) {
    // Comparing count with what is left avoids offset + count, which could wrap for large values.
    return offset <= bytes.size() && count <= bytes.size() - offset;
}

// The headers' places: the signature, the optional header and its size. False when bytes has no
// complete COFF header behind a PE signature.
struct Headers {
    std::size_t pe = 0;
    std::size_t optional = 0;
    std::uint64_t optional_size = 0;
};

bool locate(std::string_view bytes, Headers& headers) {
    if (!holds(bytes, 0, 0x40) || bytes.substr(0, 2) != "MZ") {
        return false;
    }
    const std::uint64_t pe = read_le(bytes, 0x3C, 4);
    if (!holds(bytes, pe, 4 + coff_header_size) ||
        bytes.substr(static_cast<std::size_t>(pe), 4) != std::string_view("PE\0\0", 4)) {
        return false;
    }
    headers.pe = static_cast<std::size_t>(pe);
    headers.optional = headers.pe + 4 + coff_header_size;
    headers.optional_size = read_le(bytes, headers.pe + optional_size_at, 2);
    // Any format and size of optional header passes here as long as it fits, so that 32-bit images
    // can be classified too. Callers check the size and the magic that they need.
    return holds(bytes, headers.optional, headers.optional_size);
}

// The file offset of the count bytes at rva, through the section that maps them; false when
// no section holds them in the file.
bool file_offset(std::string_view bytes, const Headers& headers, std::uint64_t rva,
                 std::uint64_t count, std::uint64_t& offset) {
    const std::uint64_t sections = read_le(bytes, headers.pe + number_of_sections_at, 2);
    const std::uint64_t table = headers.optional + headers.optional_size;
    if (!holds(bytes, table, section_header_size * sections)) {
        return false;
    }
    for (std::uint64_t i = 0; i < sections; ++i) {
        const std::size_t header = static_cast<std::size_t>(table + section_header_size * i);
        const std::uint64_t address = read_le(bytes, header + virtual_address_at, 4);
        const std::uint64_t raw_size = read_le(bytes, header + raw_size_at, 4);
        const std::uint64_t raw_offset = read_le(bytes, header + raw_offset_at, 4);
        // The range must fit in one section's file data. For a section at 0x2000 with 0x200 bytes
        // at file offset 0x800, rva 0x2010 gives 0x810, while 0x80 bytes at 0x2190 are refused
        // because only 0x70 are left.
        if (rva >= address && rva - address < raw_size && count <= raw_size - (rva - address)) {
            offset = raw_offset + (rva - address);
            return holds(bytes, offset, count);
        }
    }
    return false;
}

} // namespace

ImageFacts inspect_image(std::string_view bytes) {
    ImageFacts facts;
    Headers headers;
    if (!locate(bytes, headers) || headers.optional_size < subsystem_at + 2) {
        return facts;
    }
    facts.machine = static_cast<std::uint16_t>(read_le(bytes, headers.pe + machine_at, 2));
    facts.subsystem =
        static_cast<std::uint16_t>(read_le(bytes, headers.optional + subsystem_at, 2));
    const bool dll = (read_le(bytes, headers.pe + file_characteristics_at, 2) & file_dll) != 0;
    // A machine value of x64 with a 32-bit optional header also lands here, which is the case that
    // machine_name describes for machine_amd64. Machine and subsystem are filled in either way.
    if (facts.machine != machine_amd64 || read_le(bytes, headers.optional, 2) != pe32_plus_magic) {
        facts.kind = ImageKind::other_machine;
    } else {
        facts.kind = dll ? ImageKind::library : ImageKind::program;
    }
    return facts;
}

bool exports_function(std::string_view bytes, std::string_view name) {
    Headers headers;
    // The +8 covers the whole directory entry. A directory count of zero means that there is no
    // export entry, whatever the bytes there hold.
    if (!locate(bytes, headers) || headers.optional_size < export_directory_at + 8 ||
        read_le(bytes, headers.optional, 2) != pe32_plus_magic ||
        read_le(bytes, headers.optional + number_of_directories_at, 4) == 0) {
        return false;
    }
    const std::uint64_t directory_rva = read_le(bytes, headers.optional + export_directory_at, 4);
    std::uint64_t directory = 0;
    if (directory_rva == 0 ||
        !file_offset(bytes, headers, directory_rva, export_directory_size, directory)) {
        return false;
    }
    const std::uint64_t names =
        read_le(bytes, static_cast<std::size_t>(directory) + number_of_names_at, 4);
    const std::uint64_t names_rva =
        read_le(bytes, static_cast<std::size_t>(directory) + address_of_names_at, 4);
    std::uint64_t table = 0;
    // The product is computed in 64 bits and cannot wrap, and a count larger than the section can
    // hold is refused before the loop starts.
    if (!file_offset(bytes, headers, names_rva, 4 * names, table)) {
        return false;
    }
    for (std::uint64_t i = 0; i < names; ++i) {
        const std::uint64_t name_rva = read_le(bytes, static_cast<std::size_t>(table + 4 * i), 4);
        // A name that cannot be located is passed over and the search goes on. Checking the
        // terminator makes the match exact, so "Run" does not match an export "RunAll".
        std::uint64_t at = 0;
        // The name and its terminator.
        if (file_offset(bytes, headers, name_rva, name.size() + 1, at) &&
            bytes.substr(static_cast<std::size_t>(at), name.size()) == name &&
            bytes[static_cast<std::size_t>(at + name.size())] == '\0') {
            return true;
        }
    }
    return false;
}

std::string machine_name(std::uint16_t machine) {
    switch (machine) {
    case 0x014C:
        return "32-bit x86";
    case 0xAA64:
        return "ARM64";
    case 0x01C4:
        return "32-bit ARM";
    case machine_amd64:
        return "64-bit x86 in a 32-bit format";
    default: {
        // The longest result, such as "machine 0xffff", has 14 characters and fits.
        char text[32];
        std::snprintf(text, sizeof text, "machine 0x%04x", static_cast<unsigned>(machine));
        return text;
    }
    }
}

bool read_file_start(const std::filesystem::path& path, std::size_t count, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    // A short file is no failure: asked for 4096 bytes of a 100-byte file, this keeps 100 and
    // returns true, since reaching the end does not set the bad state.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return !in.bad();
}
