/*
 * Finds out whether a command's output file is also among the files to be packed. leave_out_output
 * matches records to the output by file identity, and drops them only when is_tool_output can read
 * the file as a complete output of the same kind; otherwise it refuses and leaves records
 * unchanged.
 */
#include "tool/folder/output_overlap.h"

#include "tool/payload/payload_listing.h"
#include "tool/pe/payload_section.h"
#include "tool/text_conversion.h"
#include "tool/whole_file.h"

#include <system_error>

namespace fs = std::filesystem;

bool same_file(const fs::path& path, const fs::path& other) {
    std::error_code code;
    // A path that does not exist sets code, so it counts as a different file.
    return fs::equivalent(path, other, code) && !code;
}

bool is_tool_output(const fs::path& path, OutputKind kind) {
    std::string data;
    std::string error;
    std::vector<ListedRecord> records;
    if (!read_file(path, data)) {
        return false;
    }
    std::string_view payload = data;
    // Narrows payload to the part inside the executable; it is still a view into data.
    if (kind == OutputKind::executable && !find_payload_in_executable(data, payload, error)) {
        return false;
    }
    return read_payload_records(payload, records, error);
}

bool leave_out_output(const fs::path& folder, const fs::path& output, OutputKind kind,
                      std::vector<PayloadRecord>& records, std::string& error) {
    std::error_code code;
    if (!fs::exists(output, code)) {
        return true;
    }
    std::vector<bool> is_output(records.size(), false);
    std::size_t first = records.size();
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Several records may match, through links; first keeps the lowest index, and
        // records.size() means none yet.
        is_output[i] = !records[i].source.empty() && same_file(records[i].source, output);
        first = is_output[i] && first == records.size() ? i : first;
    }
    if (first == records.size()) {
        return true;
    }
    // The main library is a user's file whatever it holds.
    if (first == 0 || !is_tool_output(output, kind)) {
        error = "-o " + output.string() + " would overwrite " + utf16_to_utf8(records[first].name) +
                " of " + folder.string() + ", a file to be packed; write the output elsewhere";
        return false;
    }
    std::vector<PayloadRecord> kept;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!is_output[i]) {
            kept.push_back(std::move(records[i]));
        }
    }
    records = std::move(kept);
    return true;
}
