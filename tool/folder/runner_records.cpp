/*
 * Adds the two records that make a payload start a program, and reads them back from a finished
 * payload. add_runner_records puts the runner library first and the settings, which hold the
 * program's name and arguments, at their sorted place; it relies on the order that
 * collect_folder_records gives. read_payload_run knows such a payload by the same two names,
 * decodes the settings and fetches the start of the program. The layout written by the one is
 * parsed by settings_texts, so the two must change together.
 */
#include "tool/folder/runner_records.h"

#include "common/payload_format.h"
#include "common/payload_names.h"
#include "common/run_program_records.h"
#include "tool/payload/payload_listing.h"
#include "tool/text_conversion.h"

#include <algorithm>
#include <system_error>

namespace {

// Each char becomes one unit, which is right for ASCII text only.
std::u16string ascii_units(const char* text) {
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

} // namespace

// An exact comparison, case included, unlike the check for clashes in add_runner_records.
bool is_runner_record(const std::u16string& name) {
    return name == ascii_units(run_library_record_name) ||
           name == ascii_units(run_settings_record_name);
}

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
    // The program comes with slashes, but record names have backslashes: "bin/app.exe" must become
    // "bin\app.exe" to equal its record's name. program itself stays as given, for the messages.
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
    // The match is exact, so "app.exe" does not stand for a record "App.exe"; read_payload_run
    // later looks the stored name up just as strictly.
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
    // Each unit is written low byte first and each text is closed by a zero unit. "a.exe" without
    // arguments takes 10 bytes, 2 for its terminator and 2 for that of the empty arguments: 14 in
    // all.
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
    // The settings go in before the library, because inserting at the front would invalidate
    // place. When no record sorts after them, place is the end and they are appended.
    records.insert(place, memory_record(settings_name, std::move(settings)));
    records.insert(records.begin(), std::move(library));
    return true;
}

namespace {

// Enough for the headers of any program.
constexpr std::uint64_t program_start_bytes = 64 * 1024;

// The texts of a settings record, each closed by its terminator; false when it holds another
// number of them.
bool settings_texts(const std::string& contents, std::vector<std::u16string>& texts) {
    if (contents.size() % 2 != 0) {
        return false;
    }
    // Starts with one open text; each zero unit closes the current text and opens the next, so two
    // terminators leave three entries.
    texts.assign(1, std::u16string());
    for (std::size_t i = 0; i < contents.size(); i += 2) {
        // The casts to unsigned char prevent sign extension: the bytes E9 00 must give 0x00E9, not
        // 0xFFE9.
        const char16_t unit =
            static_cast<char16_t>(static_cast<unsigned char>(contents[i]) |
                                  static_cast<unsigned char>(contents[i + 1]) << 8);
        if (unit == 0) {
            texts.emplace_back();
        } else {
            texts.back().push_back(unit);
        }
    }
    // Two texts and the empty rest after the second terminator.
    return texts.size() == 3 && texts.back().empty() && !texts[0].empty();
}

} // namespace

bool read_payload_run(std::string_view payload, PayloadRun& run, std::string& error) {
    const std::u16string library_name = ascii_units(run_library_record_name);
    const std::u16string settings_name = ascii_units(run_settings_record_name);
    // Pass one keeps the settings record; it names the program, which pass two keeps the start
    // of, wherever it lies.
    const RecordKeep settings_only = [&settings_name](const std::u16string& name) {
        // The bound is in bytes, two for each unit. A larger record comes back with fewer contents
        // than its size, which is tested before decoding.
        return name == settings_name ? (record_name_capacity + program_command_line_capacity) * 2
                                     : std::uint64_t{0};
    };
    std::vector<ListedRecord> records;
    if (!read_payload_records(payload, records, error, nullptr, &settings_only)) {
        return false;
    }
    const auto settings = std::find_if(records.begin(), records.end(), [&](const ListedRecord& r) {
        return r.units == settings_name;
    });
    // Clears what an earlier call left in run; the names are then filled in for any readable
    // payload, with or without a program.
    run = PayloadRun();
    for (const ListedRecord& record : records) {
        run.names.push_back(record.units);
    }
    // A payload without the runner's records is no error: the result is true, with only the names
    // filled in. The library must be the first record, where add_runner_records puts it.
    if (records.empty() || records[0].units != library_name || settings == records.end()) {
        return true;
    }
    std::vector<std::u16string> texts;
    if (settings->size > settings->contents.size() || !settings_texts(settings->contents, texts)) {
        error = "its " + std::string(run_settings_record_name) + " is not a settings record";
        return false;
    }
    const std::u16string program = texts[0];
    const RecordKeep program_only = [&program](const std::u16string& name) {
        return name == program ? program_start_bytes : std::uint64_t{0};
    };
    // Clearing ends the use of settings, which points into records; program and texts are copies
    // and stay valid.
    records.clear();
    if (!read_payload_records(payload, records, error, nullptr, &program_only)) {
        return false;
    }
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const ListedRecord& r) { return r.units == program; });
    if (found == records.end()) {
        error = "its program " + utf16_to_utf8(program) + " is not among its files";
        return false;
    }
    // Set only once the program's record is found, so a failure above leaves the flag as the reset
    // made it.
    run.packed_with_run = true;
    run.program = found->name;
    run.arguments = utf16_to_utf8(texts[1]);
    run.program_start = found->contents;
    return true;
}
