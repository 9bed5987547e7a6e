#pragma once
// Where the fields of a PE image's headers lie: the launcher image that the tool grows and the
// programs and libraries of an application folder that it inspects read them alike.

#include <cstddef>
#include <cstdint>

constexpr std::size_t coff_header_size = 20;
constexpr std::size_t section_header_size = 40;
constexpr std::uint64_t pe32_plus_magic = 0x20B;

// Offsets in the COFF file header, from the signature.
constexpr std::size_t machine_at = 4 + 0;
constexpr std::size_t number_of_sections_at = 4 + 2;
constexpr std::size_t time_date_stamp_at = 4 + 4;
constexpr std::size_t optional_size_at = 4 + 16;
constexpr std::size_t file_characteristics_at = 4 + 18;

// Offsets in the PE32+ optional header; the subsystem lies at the same place in PE32.
constexpr std::size_t size_of_initialized_data_at = 8;
constexpr std::size_t section_alignment_at = 32;
constexpr std::size_t file_alignment_at = 36;
constexpr std::size_t size_of_image_at = 56;
constexpr std::size_t size_of_headers_at = 60;
constexpr std::size_t checksum_at = 64;
constexpr std::size_t subsystem_at = 68;
constexpr std::size_t number_of_directories_at = 108;
constexpr std::size_t directories_at = 112;
constexpr int export_directory_index = 0;
constexpr int security_directory_index = 4;

// Offsets in a section header.
constexpr std::size_t virtual_size_at = 8;
constexpr std::size_t virtual_address_at = 12;
constexpr std::size_t raw_size_at = 16;
constexpr std::size_t raw_offset_at = 20;
constexpr std::size_t characteristics_at = 36;
