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
//   environment section  (only in a launcher built with --env) the variables that the
//                    launcher sets for the application before it loads it: UTF-16LE texts
//                    NAME=VALUE, each closed by a 0x0000 unit, in the order given; the value
//                    may hold {RUN_DIR} and the target template's {NAME} variables, which the
//                    launcher expands at every start

#include <cstddef>
#include <cstdint>

// Section names as they stand in the section table: eight bytes, padded with NULs.
constexpr char payload_section_name[8] = {'.', 'b', 'p', 'a', 'y', 0, 0, 0};
constexpr char strings_section_name[8] = {'.', 'b', 's', 't', 'r', 0, 0, 0};
constexpr char run_arguments_section_name[8] = {'.', 'b', 'a', 'r', 'g', 0, 0, 0};
constexpr char environment_section_name[8] = {'.', 'b', 'e', 'n', 'v', 0, 0, 0};

constexpr char payload_section_tag[8] = {'B', 'R', 'U', 'V', 'I', 'K', 'P', 'L'};
constexpr char strings_section_tag[8] = {'B', 'R', 'U', 'V', 'I', 'K', 'S', 'T'};
constexpr char run_arguments_section_tag[8] = {'B', 'R', 'U', 'V', 'I', 'K', 'R', 'A'};
constexpr char environment_section_tag[8] = {'B', 'R', 'U', 'V', 'I', 'K', 'E', 'V'};

// The variable names that the launcher keeps for itself: --env refuses a name that begins with
// it, in any case (Windows compares variable names without case).
constexpr char launcher_variable_prefix[] = "BRUVIK_";

// The run directory in an --env value: the folder that holds the application's files.
constexpr char environment_run_directory_name[] = "RUN_DIR";

// The most units that a variable's value may have, as the system takes it, and so what an
// expanded --env value must fit in, its terminator included.
constexpr std::size_t environment_value_capacity = 32767;

// Little-endian, at the section's first byte.
struct ImageSectionHeader {
    char tag[8];
    std::uint64_t length; // bytes of contents after this header
};
static_assert(sizeof(ImageSectionHeader) == 16);

// The strings that every image carries, and the ones that an image may carry after them.
constexpr std::size_t required_build_string_count = 5;
constexpr std::size_t build_string_count = 7;
