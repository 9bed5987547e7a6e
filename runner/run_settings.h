#pragma once
// What the runner learns from its settings record (common/run_program_records.h).

#include "common/payload_format.h"
#include "common/run_program_records.h"

#include <cstddef>

// The record's largest form: a name of the longest kind and a run-args text that fills a
// command line, each with its terminator.
constexpr std::size_t run_settings_record_units =
    record_name_capacity + program_command_line_capacity;

struct RunSettings {
    // The run directory, a backslash and the program's relative path.
    wchar_t program_path[record_path_capacity];
    // The --run-args text, possibly empty.
    wchar_t run_arguments[program_command_line_capacity];
    // The record as read: one unit more than the largest record, so that a longer file shows
    // as too long.
    wchar_t record[run_settings_record_units + 1];
};

// settings_path: the run directory, a backslash and the settings record's name, written into
// path (capacity record_path_capacity) from library_path, the runner library's own path
// directly in the run directory. False when it does not fit.
bool settings_path(const wchar_t* library_path, wchar_t* path);

// Reads the settings record at path into settings, the program's path made full with the run
// directory of library_path. False when the file cannot be read or is not of the record's form.
bool read_run_settings(const wchar_t* path, const wchar_t* library_path, RunSettings& settings);

// Units of library_path before its last backslash: the run directory that the library lies in.
std::size_t run_directory_length(const wchar_t* library_path);

// The --run-args text that the launcher's image carries in its run-arguments section, when it
// has one, in place of the settings record's. False when the section is not one UTF-16 text
// closed by its terminator that fits a command line.
bool take_image_run_arguments(RunSettings& settings);
