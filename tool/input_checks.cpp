/*
 * Checks the folder, file names, level, icon, texts and ready payload that a user gives, and keeps
 * the output from overwriting a file that is to be packed. A name given for the main library or
 * the program is first normalised as text, then looked up in a folder already known to hold a
 * file. The payload reader serves twice: to accept a ready payload, and to recognise an earlier
 * output among the folder's records. Nothing is kept between calls.
 */
#include "tool/input_checks.h"

#include "common/payload_format.h"
#include "tool/folder_records.h"
#include "tool/little_endian.h"
#include "tool/payload_listing.h"
#include "tool/text_conversion.h"

#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The name of a file given with option (--main, --run) relative to the folder, with '/' between
// components, checked for the shape a record name must have.
bool normalise_file_name(const std::string& option, const std::string& given, std::string& name,
                         std::string& error) {
    // Also catches a name relative to a drive's current folder, such as C:app.dll, which has no
    // slash after the colon.
    const bool has_drive =
        given.size() >= 2 && given[1] == ':' && std::isalpha(static_cast<unsigned char>(given[0]));
    if (given.empty()) {
        error = option + ": the name is empty";
        return false;
    }
    if (given[0] == '/' || given[0] == '\\' || has_drive) {
        error = option + " " + given + ": an absolute name; name it relative to APP_DIR";
        return false;
    }
    name.clear();
    std::size_t start = 0;
    // Both slashes separate on every platform, and empty and '.' components are dropped:
    // ./bin\\app.exe becomes bin/app.exe. When the last component ends at given.size(), start
    // becomes one more than that and the loop ends.
    while (start <= given.size()) {
        std::size_t end = given.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = given.size();
        }
        const std::string component = given.substr(start, end - start);
        if (component == "..") {
            error = option + " " + given + ": a '..' component leads out of APP_DIR";
            return false;
        }
        if (!component.empty() && component != ".") {
            name += name.empty() ? "" : "/";
            name += component;
        }
        start = end + 1;
    }
    std::u16string units;
    if (name.empty()) {
        error = option + " " + given + ": names no file";
        return false;
    }
    if (!utf8_to_utf16(name, units)) {
        error = option + " " + given + ": not valid UTF-8";
        return false;
    }
    // The limit counts UTF-16 units, not the bytes of name: a letter of two UTF-8 bytes counts
    // once, a character outside the basic plane twice.
    if (units.size() > record_name_max_units) {
        error = option + ": the name has " + std::to_string(units.size()) +
                " UTF-16 units; the launcher takes at most " +
                std::to_string(record_name_max_units);
        return false;
    }
    return true;
}

} // namespace

bool parse_level(const std::optional<std::string>& text, int& level, std::string& error) {
    level = default_level;
    if (!text) {
        return true;
    }
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    // A number too large for long comes back as LONG_MAX and fails the range test. 19x is refused
    // because end stops at the x, and 0 and negative levels fall below the range.
    if (text->empty() || *end != '\0' || value < 1 || value > ZSTD_maxCLevel()) {
        error = "--level " + *text + ": expected a number from 1 to " +
                std::to_string(ZSTD_maxCLevel());
        return false;
    }
    level = static_cast<int>(value);
    return true;
}

bool has_extension(const std::string& name, const std::string& extension) {
    // A name that is the extension alone, such as .dll, does not count, as nothing stands before
    // it.
    if (name.size() <= extension.size()) {
        return false;
    }
    std::string end = name.substr(name.size() - extension.size());
    // The character is taken as unsigned because tolower is undefined for the negative values that
    // bytes of UTF-8 have where char is signed.
    std::transform(end.begin(), end.end(), end.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return end == extension;
}

namespace {

// The folder exists and holds at least one file.
bool check_folder(const fs::path& folder, std::string& error) {
    std::error_code code;
    if (!fs::is_directory(folder, code)) {
        error = folder.string() + ": no such folder";
        return false;
    }
    bool any_file = false;
    const auto find_a_file = [&any_file](const fs::directory_entry&, const fs::file_status& status,
                                         int) {
        // Each entry overwrites any_file, so a true survives only because the false returned with
        // it asks for the walk to stop there.
        any_file = fs::is_regular_file(status);
        return !any_file;
    };
    if (!walk_folder(folder, find_a_file, error)) {
        return false;
    }
    if (!any_file) {
        error = folder.string() + ": the folder holds no files";
        return false;
    }
    return true;
}

// The file that option names: its normalised name, when it is a file in folder.
bool find_named_file(const fs::path& folder, const std::string& option, const std::string& given,
                     std::string& name, std::string& error) {
    std::error_code code;
    if (!normalise_file_name(option, given, name, error)) {
        return false;
    }
    // A link to a file passes, as is_regular_file follows it. A failure to ask, reported in code,
    // reads as no such file.
    if (!fs::is_regular_file(folder / utf8_path(name), code)) {
        error = option + " " + given + ": no such file in " + folder.string();
        return false;
    }
    return true;
}

} // namespace

// A name given with --main is final: when it is not found, no default is tried. Its extension is
// not tested, so the main library need not end in .dll.
bool choose_main_library(const fs::path& folder, const std::optional<std::string>& given,
                         std::string& name, std::string& error) {
    std::error_code code;
    if (!check_folder(folder, error)) {
        return false;
    }
    if (given) {
        return find_named_file(folder, "--main", *given, name, error);
    }
    if (fs::is_regular_file(folder / "main.dll", code)) {
        name = "main.dll";
        return true;
    }
    // Only a single candidate settles the choice. With a.dll and b.dll the call fails and the
    // message gives the count, 2 .dll files, instead of picking by directory order.
    std::vector<std::string> libraries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, code)) {
        std::error_code ignored;
        const std::string file = entry.path().filename().string();
        if (entry.is_regular_file(ignored) && has_extension(file, ".dll")) {
            libraries.push_back(file);
        }
    }
    if (libraries.size() == 1) {
        name = libraries[0];
        return true;
    }
    error = folder.string() + ": no main library (no main.dll, and " +
            (libraries.empty() ? std::string("no other .dll")
                               : std::to_string(libraries.size()) + " .dll files") +
            " at the top level); name it with --main";
    return false;
}

bool choose_program(const fs::path& folder, const std::string& given, std::string& name,
                    std::string& error) {
    return check_folder(folder, error) && find_named_file(folder, "--run", given, name, error);
}

bool read_file(const fs::path& path, std::string& contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool check_icon(const std::string& path, std::string& error) {
    std::string data;
    std::error_code code;
    // The test for a regular file keeps out a folder, which some platforms let a stream open.
    if (!fs::is_regular_file(utf8_path(path), code) || !read_file(utf8_path(path), data)) {
        error = "--icon " + path + ": cannot read the file";
        return false;
    }
    const auto le = [&data](std::size_t at, int count) { return read_le(data, at, count); };
    // The tests run left to right, so no field is read before its bytes are known to be there. The
    // header takes 6 bytes and each image's entry 16, so an icon with 2 images needs at least 38
    // bytes before any image data.
    bool valid = data.size() >= 6 && le(0, 2) == 0 && le(2, 2) == 1 && le(4, 2) > 0 &&
                 data.size() >= 6 + 16 * le(4, 2);
    for (std::uint64_t i = 0; valid && i < le(4, 2); ++i) {
        // In an entry the image's size is at 8 and its offset at 12; for the second image these
        // are bytes 30 and 34 of the file. The offset is compared first, so that data.size() -
        // offset cannot wrap.
        const std::uint64_t size = le(6 + 16 * i + 8, 4);
        const std::uint64_t offset = le(6 + 16 * i + 12, 4);
        valid = size > 0 && offset <= data.size() && size <= data.size() - offset;
    }
    if (!valid) {
        error = "--icon " + path + ": not an .ico file";
        return false;
    }
    return true;
}

bool check_text(const char* option, const std::string& text, std::string& error) {
    std::u16string units;
    // The converted text is dropped; only whether the conversion succeeds matters here.
    if (!utf8_to_utf16(text, units)) {
        error = std::string(option) + ": not valid UTF-8";
        return false;
    }
    return true;
}

bool same_file(const fs::path& path, const fs::path& other) {
    std::error_code code;
    // When the system cannot compare the two, for instance because one does not exist, they count
    // as different.
    return fs::equivalent(path, other, code) && !code;
}

bool is_tool_output(const fs::path& path, OutputKind kind) {
    std::string data;
    std::string error;
    std::vector<ListedRecord> records;
    if (!read_file(path, data)) {
        return false;
    }
    // For a payload the whole file is read as one; for an executable the view is first replaced by
    // the part that holds the payload.
    std::string_view payload = data;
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
        // A record with an empty source has no file on disk to compare with. Several records can
        // match, since links under different names may lead to the output.
        is_output[i] = !records[i].source.empty() && same_file(records[i].source, output);
        // Keeps the lowest matching index, records.size() standing for none: with matches at 3 and
        // 5 of 8 records, first goes from 8 to 3 and stays there.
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
    // Records are moved only after the refusals above, so a failed call leaves the list whole. The
    // order of the rest is kept.
    std::vector<PayloadRecord> kept;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!is_output[i]) {
            kept.push_back(std::move(records[i]));
        }
    }
    records = std::move(kept);
    return true;
}

bool check_payload(const fs::path& path, std::string& error) {
    std::string data;
    std::vector<ListedRecord> records;
    std::error_code code;
    if (!fs::is_regular_file(path, code) || !read_file(path, data)) {
        error = "--payload " + path.string() + ": cannot read the file";
        return false;
    }
    if (!read_payload_records(data, records, error)) {
        // On the right, error still holds the reader's own reason, which the option and the path
        // are put before.
        error = "--payload " + path.string() + ": " + error;
        return false;
    }
    // A stream that holds only the terminator decodes without error, so it needs a refusal of its
    // own.
    if (records.empty()) {
        error = "--payload " + path.string() +
                ": the payload holds no files; its first record must be the main library";
        return false;
    }
    return true;
}
