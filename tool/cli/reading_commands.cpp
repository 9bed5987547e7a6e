#include "tool/cli/commands.h"

#include "tool/cli/command_output.h"
#include "tool/payload/payload_listing.h"
#include "tool/pe/payload_section.h"
#include "tool/text_conversion.h"
#include "tool/whole_file.h"

#include <cstdio>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads the file at path and finds its payload: the file itself, or the one in a launcher
// executable. False after the refusal has been printed.
bool load_payload(const std::string& path, std::string& data, std::string_view& payload) {
    std::string error;
    std::error_code code;
    if (!fs::is_regular_file(utf8_path(path), code) || !read_file(utf8_path(path), data)) {
        refuse(path + ": cannot read the file");
        return false;
    }
    payload = data;
    if (payload.substr(0, 2) == "MZ" && !find_payload_in_executable(data, payload, error)) {
        refuse(path + ": " + error);
        return false;
    }
    return true;
}

} // namespace

int list_command(const std::string& path) {
    std::string data;
    std::string_view payload;
    if (!load_payload(path, data, payload)) {
        return exit_refused;
    }
    std::vector<ListedRecord> records;
    PayloadCheck check;
    std::string error;
    const bool complete = read_payload_records(payload, records, error, &check);
    std::uint64_t total = 0;
    for (const ListedRecord& record : records) {
        std::printf("%12llu  %s\n", static_cast<unsigned long long>(record.size),
                    record.name.c_str());
        total += record.size;
    }
    if (!complete) {
        std::fflush(stdout);
        return refuse(path + ": " + error);
    }
    std::printf("%12llu  (%s; payload of %zu bytes)\n", static_cast<unsigned long long>(total),
                count_of_files(records.size()).c_str(), payload.size());
    return 0;
}

int verify_command(const std::string& path) {
    std::string data;
    std::string_view payload;
    if (!load_payload(path, data, payload)) {
        return exit_refused;
    }
    std::vector<ListedRecord> records;
    PayloadCheck check;
    std::string error;
    if (!read_payload_records(payload, records, error, &check)) {
        return refuse(path + ": damaged: " + error);
    }
    std::uint64_t total = 0;
    for (const ListedRecord& record : records) {
        total += record.size;
    }
    const std::string contents =
        count_of_files(records.size()) + ", " + std::to_string(total) + " bytes";
    if (check.checked_frames == check.frames) {
        std::printf("%s: intact (%s; every frame's checksum matches)\n", path.c_str(),
                    contents.c_str());
    } else {
        const std::size_t unchecked = check.frames - check.checked_frames;
        const std::string which = check.frames == 1
                                      ? "its frame carries"
                                      : std::to_string(unchecked) + " of its " +
                                            std::to_string(check.frames) + " frames carry";
        std::printf("%s: decodes (%s), but %s no checksum: damage inside %s would go unnoticed\n",
                    path.c_str(), contents.c_str(), which.c_str(), unchecked == 1 ? "it" : "them");
    }
    return 0;
}
