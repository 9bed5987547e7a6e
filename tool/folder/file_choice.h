#pragma once
// The files that a user names in the folder: the main library and the program of --run, each
// false with a one-line message in error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// True when name ends in extension (lower case), ignoring the case of ASCII letters.
bool has_extension(const std::string& name, const std::string& extension);

// Checks the folder and settles the main library: the one named (which must be a 64-bit DLL that
// exports run_code), else main.dll, else the only .dll at the top level; a folder with neither
// but with programs at its top level gets a message that suggests --run. name is relative to
// folder, with '/' between components.
bool choose_main_library(const std::filesystem::path& folder,
                         const std::optional<std::string>& given, std::string& name,
                         std::string& error);

// Checks the folder and the program that --run names, a 64-bit Windows program of the console
// or GUI subsystem: name is relative to folder, with '/' between components, and subsystem the
// program's (tool/pe/program_image.h).
bool choose_program(const std::filesystem::path& folder, const std::string& given,
                    std::string& name, std::uint16_t& subsystem, std::string& error);
