/*
 * Works on the text of paths alone and never asks the file system whether anything exists.
 * path_leaf finds the last backslash, and path_folder_length builds on it. The functions that
 * return a pointer or a length refer to the caller's string, and join_path writes into the
 * caller's buffer.
 */
#include "platform/path.h"

#include <cstring>
#include <cwchar>

namespace {

bool is_drive_letter(wchar_t unit) {
    return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z');
}

} // namespace

const wchar_t* path_leaf(const wchar_t* path) {
    const wchar_t* separator = std::wcsrchr(path, L'\\');
    return separator == nullptr ? path : separator + 1;
}

bool path_has_folder(const wchar_t* path) {
    return std::wcschr(path, L'\\') != nullptr;
}

// "C:\Temp\a" has its leaf at 8 and gives 7. Both "name" and "\name" give 0; path_has_folder tells
// them apart.
std::size_t path_folder_length(const wchar_t* path) {
    const wchar_t* leaf = path_leaf(path);
    return leaf == path ? 0 : static_cast<std::size_t>(leaf - path) - 1;
}

bool is_path_separator(wchar_t unit) {
    return unit == L'\\' || unit == L'/';
}

bool names_its_root(const wchar_t* path) {
    // The order of the tests keeps the reads inside a short string: each unit is read only after
    // the one before it has matched.
    if (is_drive_letter(path[0]) && path[1] == L':' && is_path_separator(path[2])) {
        return true;
    }
    return is_path_separator(path[0]) && is_path_separator(path[1]);
}

// "C:\Temp" gives 2 and "\\srv\share\x" gives 11, so the backslash after the root is not counted.
std::size_t full_path_root_length(const wchar_t* full) {
    if (is_drive_letter(full[0]) && full[1] == L':' && full[2] == L'\\') {
        return 2;
    }
    if (full[0] != L'\\' || full[1] != L'\\') {
        return 0;
    }
    const wchar_t* server = full + 2;
    const wchar_t* server_end = std::wcschr(server, L'\\');
    if (server_end == nullptr || server_end == server ||
        (server_end == server + 1 && server[0] == L'.')) {
        return 0;
    }
    const wchar_t* share = server_end + 1;
    const wchar_t* share_end = std::wcschr(share, L'\\');
    if (share_end == share) {
        return 0;
    }
    return share_end != nullptr ? static_cast<std::size_t>(share_end - full) : std::wcslen(full);
}

bool join_path(wchar_t* path, std::size_t capacity, const wchar_t* directory,
               std::size_t directory_units, const void* name, std::size_t name_units) {
    // The equal case is refused to leave room for the terminator: 3 + 1 + 4 units need a capacity
    // of 9.
    if (directory_units + 1 + name_units >= capacity) {
        return false;
    }
    std::wmemcpy(path, directory, directory_units);
    path[directory_units] = L'\\';
    std::memcpy(path + directory_units + 1, name, name_units * sizeof(wchar_t));
    path[directory_units + 1 + name_units] = L'\0';
    return true;
}

bool is_plain_directory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// name[1] is read only when length is 2, so name needs no terminator, but it must hold at least
// one unit.
bool is_dot_entry(const wchar_t* name, std::size_t length) {
    return name[0] == L'.' && (length == 1 || (length == 2 && name[1] == L'.'));
}
