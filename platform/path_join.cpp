/*
 * Builds folder, backslash and name in the caller's buffer, testing the room before the first
 * write.
 */
#include "platform/path_join.h"

#include <cstring>
#include <cwchar>

bool join_path(wchar_t* path, std::size_t capacity, const wchar_t* directory,
               std::size_t directory_units, const void* name, std::size_t name_units) {
    if (directory_units + 1 + name_units >= capacity) {
        return false;
    }
    std::wmemcpy(path, directory, directory_units);
    path[directory_units] = L'\\';
    // name_units counts wchar_t units while memcpy takes bytes, hence the factor.
    std::memcpy(path + directory_units + 1, name, name_units * sizeof(wchar_t));
    path[directory_units + 1 + name_units] = L'\0';
    return true;
}
