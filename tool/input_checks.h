#pragma once
// Checks of what a user hands the tool, each false with a one-line message in error.

#include "tool/payload_record.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Checks the folder and the program that --run names: name is relative to folder, with '/'
// between components.
bool choose_program(const std::filesystem::path& folder, const std::string& given,
                    std::string& name, std::string& error);

// An .ico file: a header of type 1 with at least one image, every image inside the file.
bool check_icon(const std::string& path, std::string& error);

// A build-time string: valid UTF-8, since it goes into the code and the version information.
bool check_text(const char* option, const std::string& text, std::string& error);

// The whole file; false when it cannot be read.
bool read_file(const std::filesystem::path& path, std::string& contents);

// What a command writes: pack a payload, build an executable that carries one.
enum class OutputKind { payload, executable };

// True when path and other name the same existing file, however they are spelt or linked.
bool same_file(const std::filesystem::path& path, const std::filesystem::path& other);

// True when the file at path is one that the tool writes as kind, and `list` reads it whole.
bool is_tool_output(const std::filesystem::path& path, OutputKind kind);

// Keeps the output from being one of the inputs. A record of folder that is the output's file is
// the tool's own earlier output, left out of records to be replaced, when it is a complete
// output of this kind; any other file of the folder, the main library above all, is refused.
bool leave_out_output(const std::filesystem::path& folder, const std::filesystem::path& output,
                      OutputKind kind, std::vector<PayloadRecord>& records, std::string& error);

// A payload to embed as it is: the magic, then a stream that decodes to records closed by the
// terminator, with at least the main library.
bool check_payload(const std::filesystem::path& path, std::string& error);
