#pragma once
// A file read into memory at once: icons, launcher images, payloads to embed or list.

#include <filesystem>
#include <string>

// The whole file; false when it cannot be read.
bool read_file(const std::filesystem::path& path, std::string& contents);
