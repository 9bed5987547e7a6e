#include "tool/folder/empty_folders.h"

#include "tool/payload/windows_names.h"
#include "tool/text_conversion.h"

#include <algorithm>

namespace {

// The most folders that the line names one by one; a tree of many empty folders still gets one
// line that a person can read.
constexpr std::size_t named_folders = 10;

std::string shown_folder(const std::string& folder) {
    std::u16string units;
    if (utf8_to_utf16(folder, units)) {
        return quoted_name(units);
    }
    return "'" + folder + "'";
}

} // namespace

std::vector<std::string> left_out_folders(const std::vector<std::string>& folders,
                                          const std::vector<PayloadRecord>& records) {
    // Whatever lies below a folder begins with its path and a '\', and in byte order all such
    // paths follow each other from the first one at or after that prefix.
    std::vector<std::string> paths = folders;
    for (const PayloadRecord& record : records) {
        paths.push_back(utf16_to_utf8(record.name));
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> left_out;
    for (const std::string& folder : folders) {
        const std::string prefix = folder + '\\';
        const auto below = std::lower_bound(paths.begin(), paths.end(), prefix);
        if (below == paths.end() || below->compare(0, prefix.size(), prefix) != 0) {
            left_out.push_back(folder);
        }
    }
    std::sort(left_out.begin(), left_out.end());
    return left_out;
}

std::string left_out_folders_line(const std::vector<std::string>& left_out) {
    if (left_out.empty()) {
        return "";
    }
    // Built by appending: GCC 12 warns wrongly about a text literal put before a string with +.
    const std::size_t count = left_out.size();
    std::string line = "bruvik-onefile: left out ";
    line += std::to_string(count);
    line += count == 1 ? " empty folder" : " empty folders";
    line += ", as a payload holds files only: ";
    for (std::size_t i = 0; i < count && i < named_folders; ++i) {
        line += i == 0 ? "" : ", ";
        line += shown_folder(left_out[i]);
    }
    if (count > named_folders) {
        line += ", and ";
        line += std::to_string(count - named_folders);
        line += " more";
    }
    return line + "\n";
}
