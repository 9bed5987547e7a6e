#pragma once
// Checks of what a user hands the tool, each false with a one-line message in error.

#include <filesystem>
#include <optional>
#include <string>

constexpr int default_level = 19;

// --level: 1 to ZSTD_maxCLevel(), default_level when not given.
bool parse_level(const std::optional<std::string>& text, int& level, std::string& error);

// True when name ends in extension (lower case), ignoring the case of ASCII letters.
bool has_extension(const std::string& name, const std::string& extension);

// Checks the folder and settles the main library: the one named, else main.dll, else the only
// .dll at the top level. name is relative to folder, with '/' between components.
bool choose_main_library(const std::filesystem::path& folder,
                         const std::optional<std::string>& given, std::string& name,
                         std::string& error);

// An .ico file: a header of type 1 with at least one image, every image inside the file.
bool check_icon(const std::string& path, std::string& error);

// A build-time string: valid UTF-8, since it goes into the code and the version information.
bool check_text(const char* option, const std::string& text, std::string& error);

// The whole file; false when it cannot be read.
bool read_file(const std::filesystem::path& path, std::string& contents);
