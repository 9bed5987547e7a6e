#pragma once
// Checks of the options a user hands the tool, each false with a one-line message in error.

#include <filesystem>
#include <optional>
#include <string>

constexpr int default_level = 19;

// --level: 1 to ZSTD_maxCLevel(), default_level when not given.
bool parse_level(const std::optional<std::string>& text, int& level, std::string& error);

// libzstd's limit on its worker threads.
constexpr int max_threads = 256;

// --threads: 1 to max_threads; -1 (one per core) when not given.
bool parse_threads(const std::optional<std::string>& text, int& threads, std::string& error);

// An .ico file: a header of type 1 with at least one image, every image inside the file.
bool check_icon(const std::string& path, std::string& error);

// A build-time string: valid UTF-8, since it goes into the code and the version information.
bool check_text(const char* option, const std::string& text, std::string& error);

// The --run-args text: valid UTF-8 that leaves room in a command line for the program's path,
// with its references to the run directory quoted and no misspelt variable
// (tool/cli/run_arguments.h).
bool check_run_arguments(const std::string& text, std::string& error);

// A payload to embed as it is: the magic, then a stream that decodes to records closed by the
// terminator, with at least the main library.
bool check_payload(const std::filesystem::path& path, std::string& error);

// Whether the payload file (one that check_payload accepts) carries an index, which the
// launcher checks a cache's tree against.
bool payload_file_has_index(const std::filesystem::path& path);
