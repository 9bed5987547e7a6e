#pragma once
// The records of an application folder, in the order the launcher unpacks them.

#include "tool/payload_record.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Appends the records of an application folder to records, in this order:
//   1. the main library, main_library being its path relative to folder (UTF-8; '/' or '\'
//      between components);
//   2. every other regular file directly in folder, in ascending order of the UTF-16 units of
//      its name;
//   3. every regular file in a subfolder, at any depth, in ascending order of the UTF-16 units of
//      its relative path written with backslashes.
// File names are taken as UTF-8. Symbolic links to files count as files; symbolic links to
// folders are not followed. Empty folders are not carried.
// Returns false with a message in error when the folder cannot be read, the main library is
// not a file in it, or a file's name is not valid UTF-8, contains a backslash or is longer than
// the launcher accepts (1023 units); records is then left unchanged.
bool collect_folder_records(const std::filesystem::path& folder, std::string_view main_library,
                            std::vector<PayloadRecord>& records, std::string& error);
