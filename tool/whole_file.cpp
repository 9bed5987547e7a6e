/*
 * Reads a file into a string in binary mode, so that Windows does not translate its line endings.
 */
#include "tool/whole_file.h"

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::string& contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}
