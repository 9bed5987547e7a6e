/*
 * Finds the runner's settings from the path of its library and parses them into the program's path
 * and its arguments. The record is two UTF-16 texts, each closed by a NUL, and the program's name
 * is joined to the library's folder. An arguments section in the process's own image replaces the
 * record's arguments, so it has to be taken after the record is read, or the record would
 * overwrite it.
 */
#include "runner/run_settings.h"

#include "common/image_sections.h"
#include "platform/own_image.h"
#include "platform/path.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

// Writes directory (directory_units of it), a backslash and name into path; false when they do
// not fit into capacity units with the terminator.
bool join(wchar_t* path, std::size_t capacity, const wchar_t* directory,
          std::size_t directory_units, const wchar_t* name) {
    return join_path(path, capacity, directory, directory_units, name, std::wcslen(name));
}

} // namespace

std::size_t run_directory_length(const wchar_t* library_path) {
    return path_folder_length(library_path);
}

bool take_image_run_arguments(RunSettings& settings) {
    const unsigned char* contents = nullptr;
    std::uint64_t length = 0;
    if (!find_own_image_section(run_arguments_section_name, run_arguments_section_tag, &contents,
                                &length)) {
        // No section is no error: the arguments already in settings stay.
        return true;
    }
    // Refusing zero keeps units - 1 below from wrapping, and the upper bound keeps the copy inside
    // run_arguments.
    if (length % sizeof(wchar_t) != 0 || length == 0 ||
        length > program_command_line_capacity * sizeof(wchar_t)) {
        return false;
    }
    const std::size_t units = static_cast<std::size_t>(length / sizeof(wchar_t));
    // The section's bytes need not be aligned for wchar_t: copied first, then checked.
    std::memcpy(settings.run_arguments, contents, static_cast<std::size_t>(length));
    // An early NUL gives a smaller count and a missing one gives units, so both fail. A 6-byte
    // section of -v and a NUL has 3 units and passes with 2.
    return wcsnlen(settings.run_arguments, units) == units - 1;
}

bool settings_path(const wchar_t* library_path, wchar_t* path) {
    wchar_t name[sizeof run_settings_record_name];
    for (std::size_t i = 0; i < sizeof run_settings_record_name; ++i) {
        name[i] = static_cast<wchar_t>(run_settings_record_name[i]);
    }
    return join(path, record_path_capacity, library_path, run_directory_length(library_path), name);
}

bool read_run_settings(const wchar_t* path, const wchar_t* library_path, RunSettings& settings) {
    UniqueFileHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return false;
    }
    DWORD got = 0;
    if (!ReadFile(file.get(), settings.record, sizeof settings.record, &got, nullptr)) {
        return false;
    }
    // A record not of the form gets an error code of its own.
    SetLastError(ERROR_INVALID_DATA);
    if (got % sizeof(wchar_t) != 0 || got / sizeof(wchar_t) > run_settings_record_units) {
        return false;
    }
    const std::size_t units = got / sizeof(wchar_t);
    const wchar_t* program = settings.record;
    const std::size_t program_units = wcsnlen(program, units);
    // A count equal to units means that no NUL was found, and rest would wrap below. For a.exe,
    // NUL, -v, NUL, units is 9, program_units 5, rest 3 and argument_units 2.
    if (program_units == 0 || program_units >= record_name_capacity || program_units == units) {
        return false;
    }
    const wchar_t* arguments = program + program_units + 1;
    const std::size_t rest = units - program_units - 1;
    const std::size_t argument_units = wcsnlen(arguments, rest);
    // Exactly two texts, each closed by its terminator.
    if (argument_units + 1 != rest || argument_units >= program_command_line_capacity) {
        return false;
    }
    std::wmemcpy(settings.run_arguments, arguments, argument_units + 1);
    return join(settings.program_path, record_path_capacity, library_path,
                run_directory_length(library_path), program);
}
