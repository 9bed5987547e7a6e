#include "platform/removal_path.h"

#include "platform/path.h"

#include <algorithm>
#include <cstddef>
#include <cwchar>

namespace {

// Room in front of the full path for the prefix that turns it into the \\?\ form.
constexpr std::size_t prefix_room = 8;

// Writes the \\?\ form of directory into path and returns its length, or 0 when the walk must
// not start there. The \\?\ form is taken literally by the system, so the path is made full
// first: "." and ".." components, forward slashes and doubled separators mean there what they
// mean to every other call on the same path, and a root spelt C:\Temp\.. is seen as one.
std::size_t make_long_path(wchar_t (&path)[long_path_capacity], const wchar_t* directory) {
    if (directory[0] == L'\0' || !names_its_root(directory) ||
        std::wcspbrk(directory, L"*?") != nullptr) {
        return 0;
    }
    wchar_t* const full = path + prefix_room;
    const DWORD room = static_cast<DWORD>(long_path_capacity - prefix_room);
    const DWORD full_length = GetFullPathNameW(directory, room, full, nullptr);
    if (full_length == 0 || full_length >= room) {
        return 0;
    }
    std::size_t length = full_length;
    while (length > 0 && full[length - 1] == L'\\') {
        --length;
    }
    full[length] = L'\0';
    const std::size_t root = full_path_root_length(full);
    if (root == 0 || length <= root + 1) {
        return 0;
    }
    if (full[1] == L':') {
        // C:\dir becomes \\?\C:\dir.
        std::wmemmove(path + 4, full, length + 1);
        std::wmemcpy(path, L"\\\\?\\", 4);
        return length + 4;
    }
    // \\server\share\dir becomes \\?\UNC\server\share\dir.
    std::wmemmove(path + 7, full + 1, length);
    std::wmemcpy(path, L"\\\\?\\UNC", 7);
    return length + 6;
}

} // namespace

bool removal_start(const wchar_t* directory, wchar_t (&folder_path)[long_path_capacity],
                   wchar_t (&leaf)[MAX_PATH]) {
    const std::size_t length = make_long_path(folder_path, directory);
    if (length == 0) {
        return false;
    }
    // The top is opened by its name inside the folder that holds it, which the path names.
    wchar_t* const separator = folder_path + path_folder_length(folder_path);
    const std::size_t leaf_length = length - static_cast<std::size_t>(separator + 1 - folder_path);
    if (leaf_length >= MAX_PATH) {
        return false;
    }
    std::wmemcpy(leaf, separator + 1, leaf_length + 1);
    // A drive's or share's root keeps its backslash: \\?\C:\ and \\?\UNC\server\share\.
    const bool on_drive = folder_path[5] == L':';
    const wchar_t* const root_end = folder_path + (on_drive ? 4 : 8);
    const bool in_root =
        std::count(root_end, static_cast<const wchar_t*>(separator), L'\\') == (on_drive ? 0 : 1);
    separator[in_root ? 1 : 0] = L'\0';
    return true;
}
