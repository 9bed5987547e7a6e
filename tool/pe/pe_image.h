#pragma once
// A 64-bit Windows executable (PE32+) held in memory: its headers read, sections added after its
// last one with every header kept consistent, and the checksum written the way imagehlp's
// CheckSumMappedFile computes it.

#include <cstdint>
#include <string>
#include <string_view>

// Section characteristics of initialized, read-only data.
constexpr std::uint32_t section_read_only_data = 0x40000040;
constexpr int resource_directory_index = 2;

struct PeImage {
    std::string bytes;
    std::size_t pe_offset = 0;       // the "PE\0\0" signature
    std::size_t optional_offset = 0; // the optional header
    std::size_t table_offset = 0;    // the section table
};

// Takes the bytes of a PE32+ executable that can grow: no data after its last section (and so
// no signature), file data of every section inside the file. False with a message otherwise.
bool read_pe_image(std::string bytes, PeImage& image, std::string& error);

// The address that the next added section gets.
std::uint32_t next_section_address(const PeImage& image);

// Adds a section of the given data after the last one: its address and file offset aligned as
// the image requires, its file data padded with zeros to the file alignment. Updates
// NumberOfSections, SizeOfImage and SizeOfInitializedData. False when the headers leave no room
// for another section header.
bool add_section(PeImage& image, const char (&name)[8], std::string_view data,
                 std::uint32_t characteristics, std::string& error);

void set_data_directory(PeImage& image, int index, std::uint32_t address, std::uint32_t size);

// Sets TimeDateStamp to 0, so that the same inputs give the same file, and writes the checksum.
void finish_pe_image(PeImage& image);

// The checksum of an image file whose checksum field lies at checksum_offset: 16-bit words
// added with end-around carry, that field counted as zero, and the file's length added.
std::uint32_t pe_checksum(std::string_view file, std::size_t checksum_offset);

// The file data of the section called name in an executable's bytes, cut to its virtual size.
// False when the bytes are not a PE executable or have no such section inside the file.
bool find_pe_section(std::string_view file, const char (&name)[8], std::string_view& data,
                     std::string& error);
