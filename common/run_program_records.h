#pragma once
// The records that `build --run PROGRAM` puts into a payload, shared by the build tool that
// writes them and the runner library that reads them. The runner library is the payload's first
// record, so the launcher loads it as the application's main library; its run_code starts
// PROGRAM from the run directory. Both names lie directly in the run directory, and the tool
// refuses an application folder that holds a file of either name, in any case.
//
// The settings record holds UTF-16LE text: the program's path relative to the run directory
// (backslashes between components), a 0x0000 unit, the text of --run-args as it was given (a
// piece of command line, possibly empty), a 0x0000 unit. Nothing follows.
//
// A launcher built from a ready payload with new --run-args carries them in a run-arguments
// section of its image (common/image_sections.h), which the runner takes instead of the
// settings record's: the payload, and so every file of the run directory, stays the same.

#include <cstddef>

constexpr char run_library_record_name[] = "bruvik-onefile-run.dll";
constexpr char run_settings_record_name[] = "bruvik-onefile-run.cfg";

// The program's command line with its terminator: the most that CreateProcessW accepts.
constexpr std::size_t program_command_line_capacity = 32768;

// The reference in the --run-args text that the runner replaces by the run directory it runs
// in (the directory of its own library), without a trailing backslash.
constexpr char run_directory_reference[] = "{RUN_DIR}";
