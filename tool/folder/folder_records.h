#pragma once
// The records of an application folder, found by a walk that follows links, in the order of the
// sequential form's record stream (the indexed writer orders them again for compression).

#include "tool/payload/payload_record.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Walks every entry below folder, depth first, and calls visit with the entry, its status (links
// followed) and its depth (0 directly in folder) until visit returns false. Links are followed,
// to folders as to files; a dangling link is passed over. A link that leads to a folder on its
// own path (the folder itself or one that holds it) would make the walk endless: it is refused.
// Returns false with a one-line message in error when the walk cannot go on.
bool walk_folder(
    const std::filesystem::path& folder,
    const std::function<bool(const std::filesystem::directory_entry& entry,
                             const std::filesystem::file_status& status, int depth)>& visit,
    std::string& error);

// Appends the records of an application folder to records, in this order:
//   1. the main library, main_library being its path relative to folder (UTF-8; '/' or '\'
//      between components); none when main_library is empty (build --run puts a library of
//      its own first);
//   2. every other regular file directly in folder, in ascending order of the UTF-16 units of
//      its name;
//   3. every regular file in a subfolder, at any depth, in ascending order of the UTF-16 units of
//      its relative path written with backslashes.
// The tool's own temporaries (tool/folder/temporary_names.h) are never records: those of builds
// still running are passed over, those left by builds that ended too, and their paths go to
// leftover_temporaries when it is given. File names are taken as UTF-8. Symbolic links are followed
// (see walk_folder): a link to a file counts as that file, a link to a folder as that folder. Empty
// folders are not carried; when folders is given, every folder below folder goes to it, by its
// relative path with backslashes between components (see tool/folder/empty_folders.h). Returns
// false with a message in error when the folder cannot be read, the main library is not a file
// in it, a link leads back to a folder on its own path, or a file's name is not valid UTF-8,
// contains a backslash or is longer than the launcher accepts (1023 units); records is then left
// unchanged.
bool collect_folder_records(const std::filesystem::path& folder, std::string_view main_library,
                            std::vector<PayloadRecord>& records, std::string& error,
                            std::vector<std::filesystem::path>* leftover_temporaries = nullptr,
                            std::vector<std::string>* folders = nullptr);
