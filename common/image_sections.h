#pragma once
// The sections that the build tool adds to a launcher's image, shared by the tool that writes
// them and the launcher that finds them in its own mapped image. Each section's data begins with
// an ImageSectionHeader: a tag naming its contents and the length of the contents that follow.
// The section may be longer than that (the loader pads it with zeros to its alignment).
//
//   payload section  the attached payload, byte for byte ("ZEQ", the compressed records)
//   strings section  the build-time strings as UTF-16LE, each closed by a 0x0000 unit:
//                    company, product, version, file version, product version, then the
//                    target template (empty: the default one) and the payload's identity (32
//                    hexadecimal digits of its digest). An image written before the last two
//                    existed ends after the fifth; the launcher reads them as empty.
//   run-arguments section  (only in a launcher built from a ready payload with --run-args)
//                    the --run-args text as UTF-16LE, closed by a 0x0000 unit, which the
//                    runner library takes instead of its settings record's

#include <cstddef>
#include <cstdint>

// Section names as they stand in the section table: eight bytes, padded with NULs.
constexpr char payload_section_name[8] = {'.', 'b', 'p', 'a', 'y', 0, 0, 0};
constexpr char strings_section_name[8] = {'.', 'b', 's', 't', 'r', 0, 0, 0};
constexpr char run_arguments_section_name[8] = {'.', 'b', 'a', 'r', 'g', 0, 0, 0};

constexpr char payload_section_tag[8] = {'B', 'R', 'U', 'V', 'I', 'K', 'P', 'L'};
constexpr char strings_section_tag[8] = {'B', 'R', 'U', 'V', 'I', 'K', 'S', 'T'};
constexpr char run_arguments_section_tag[8] = {'B', 'R', 'U', 'V', 'I', 'K', 'R', 'A'};

// Little-endian, at the section's first byte.
struct ImageSectionHeader {
    char tag[8];
    std::uint64_t length; // bytes of contents after this header
};
static_assert(sizeof(ImageSectionHeader) == 16);

// The strings that every image carries, and the ones that an image may carry after them.
constexpr std::size_t required_build_string_count = 5;
constexpr std::size_t build_string_count = 7;
