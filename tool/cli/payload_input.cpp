/*
 * Reads a file whole and narrows a view to the payload in it, printing the refusal itself on
 * failure.
 */
#include "tool/cli/payload_input.h"

#include "tool/cli/command_output.h"
#include "tool/pe/payload_section.h"
#include "tool/text_conversion.h"
#include "tool/whole_file.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool load_payload(const std::string& path, std::string& data, std::string_view& payload) {
    std::string error;
    std::error_code code;
    if (!fs::is_regular_file(utf8_path(path), code) || !read_file(utf8_path(path), data)) {
        refuse(path + ": cannot read the file");
        return false;
    }
    // The view points into data, so the caller must keep data alive and unchanged while using
    // payload.
    payload = data;
    if (payload.substr(0, 2) == "MZ" && !find_payload_in_executable(data, payload, error)) {
        refuse(path + ": " + error);
        return false;
    }
    return true;
}
