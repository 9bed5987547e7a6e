#include "tool/folder/runner_records.h"

#include "common/payload_names.h"
#include "common/run_program_records.h"
#include "tool/text_conversion.h"

#include <algorithm>
#include <system_error>

namespace {

std::u16string ascii_units(const char* text) {
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

} // namespace

bool add_runner_records(const std::filesystem::path& runner_library, const std::string& program,
                        const std::string& run_arguments, const std::string& folder,
                        std::vector<PayloadRecord>& records, std::string& error) {
    const std::u16string library_name = ascii_units(run_library_record_name);
    const std::u16string settings_name = ascii_units(run_settings_record_name);
    // On Windows a user's file of either name, in any case, would take the record's place.
    for (const PayloadRecord& record : records) {
        const auto same_as = [&record](const std::u16string& name) {
            return compare_payload_names(record.name.data(), record.name.size(), name.data(),
                                         name.size()) == 0;
        };
        if (same_as(library_name) || same_as(settings_name)) {
            error = folder + " holds '" + utf16_to_utf8(record.name) +
                    "', a name that --run keeps for its own records; rename the file";
            return false;
        }
    }

    std::string program_text = program;
    std::replace(program_text.begin(), program_text.end(), '/', '\\');
    std::u16string program_name;
    std::u16string arguments;
    if (!utf8_to_utf16(program_text, program_name)) {
        error = "--run " + program + ": not valid UTF-8";
        return false;
    }
    if (!utf8_to_utf16(run_arguments, arguments)) {
        error = "--run-args: not valid UTF-8";
        return false;
    }
    const auto is_program = [&program_name](const PayloadRecord& record) {
        return record.name == program_name;
    };
    if (std::none_of(records.begin(), records.end(), is_program)) {
        error = "--run " + program + ": the program is not among the files to be packed";
        return false;
    }

    PayloadRecord library;
    library.name = library_name;
    library.source = runner_library;
    std::error_code code;
    library.size = std::filesystem::file_size(runner_library, code);
    if (code) {
        error = "cannot read '" + runner_library.string() + "': " + code.message();
        return false;
    }
    std::string settings;
    for (const std::u16string& text : {program_name, arguments}) {
        for (const char16_t unit : text) {
            settings += static_cast<char>(unit & 0xFF);
            settings += static_cast<char>(unit >> 8);
        }
        settings.append(2, '\0');
    }
    // Before the first file at the top level that sorts after it, or before the first file in a
    // subfolder, as the folder's own files are ordered.
    const auto place =
        std::find_if(records.begin(), records.end(), [&settings_name](const PayloadRecord& record) {
            return record.name.find(u'\\') != std::u16string::npos || record.name > settings_name;
        });
    records.insert(place, memory_record(settings_name, std::move(settings)));
    records.insert(records.begin(), std::move(library));
    return true;
}
