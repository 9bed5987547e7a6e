/*
 * Checks option values before they are used, and words each refusal so that it names the option at
 * fault. The number parsers also deliver the value, or a default when the option is absent, while
 * the other checks only give a verdict. Files are read whole into memory and judged by their
 * content, not by their extension. The payload checks rely on the payload readers that the tool
 * uses elsewhere, and the index query reports a plain yes or no without a message.
 */
#include "tool/cli/option_checks.h"

#include "common/little_endian.h"
#include "common/payload_format.h"
#include "common/payload_index.h"
#include "common/run_program_records.h"
#include "tool/cli/run_arguments.h"
#include "tool/payload/payload_listing.h"
#include "tool/text_conversion.h"
#include "tool/whole_file.h"

#include <zstd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

bool parse_level(const std::optional<std::string>& text, int& level, std::string& error) {
    // Set before the text is looked at, so a refused text leaves the default in level.
    level = default_level;
    if (!text) {
        return true;
    }
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    // An empty text needs its own test, because strtol then stops at the terminating zero just as
    // after a full number. "12x" is refused since end stops at the x, and a number too large for
    // long comes back as LONG_MAX, which is over the limit.
    if (text->empty() || *end != '\0' || value < 1 || value > ZSTD_maxCLevel()) {
        error = "--level " + *text + ": expected a number from 1 to " +
                std::to_string(ZSTD_maxCLevel());
        return false;
    }
    level = static_cast<int>(value);
    return true;
}

bool parse_threads(const std::optional<std::string>& text, int& threads, std::string& error) {
    threads = -1;
    if (!text) {
        return true;
    }
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    // The same tests as for the level: "256" passes, "257" and "0" do not, and -1 cannot be asked
    // for by hand.
    if (text->empty() || *end != '\0' || value < 1 || value > max_threads) {
        error =
            "--threads " + *text + ": expected a number from 1 to " + std::to_string(max_threads);
        return false;
    }
    threads = static_cast<int>(value);
    return true;
}

bool check_icon(const std::string& path, std::string& error) {
    std::string data;
    std::error_code code;
    if (!fs::is_regular_file(utf8_path(path), code) || !read_file(utf8_path(path), data)) {
        error = "--icon " + path + ": cannot read the file";
        return false;
    }
    const auto le = [&data](std::size_t at, int count) { return read_le(data, at, count); };
    // The header takes 6 bytes and each image entry 16, so two images need at least 38 bytes. The
    // size test comes first because the reads after it need those 6 bytes.
    bool valid = data.size() >= 6 && le(0, 2) == 0 && le(2, 2) == 1 && le(4, 2) > 0 &&
                 data.size() >= 6 + 16 * le(4, 2);
    for (std::uint64_t i = 0; valid && i < le(4, 2); ++i) {
        const std::uint64_t size = le(6 + 16 * i + 8, 4);
        const std::uint64_t offset = le(6 + 16 * i + 12, 4);
        // The offset is tested first so that the unsigned subtraction cannot wrap. In a file of
        // 100 bytes, an image of 20 bytes at offset 90 is refused, as only 10 bytes are left.
        valid = size > 0 && offset <= data.size() && size <= data.size() - offset;
    }
    if (!valid) {
        error = "--icon " + path + ": not an .ico file";
        return false;
    }
    return true;
}

bool check_text(const char* option, const std::string& text, std::string& error) {
    // The converted text is dropped; only whether the conversion succeeded matters.
    std::u16string units;
    if (!utf8_to_utf16(text, units)) {
        error = std::string(option) + ": not valid UTF-8";
        return false;
    }
    return true;
}

bool check_run_arguments(const std::string& text, std::string& error) {
    std::u16string units;
    if (!utf8_to_utf16(text, units)) {
        error = "--run-args: not valid UTF-8";
        return false;
    }
    // The program's path, a blank and the text, within the command line's units.
    const std::size_t room = program_command_line_capacity - 2 - record_path_capacity;
    // Counted in UTF-16 units, not bytes: "é" is two bytes in UTF-8 but one unit here. A text of
    // exactly room units still passes.
    if (units.size() > room) {
        error = "--run-args: " + std::to_string(units.size()) +
                " UTF-16 units; a command line leaves room for at most " + std::to_string(room);
        return false;
    }
    return check_run_argument_references(text, error);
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
        // The reader's message is already in error, and it is joined to the prefix before the
        // assignment replaces it.
        error = "--payload " + path.string() + ": " + error;
        return false;
    }
    if (records.empty()) {
        error = "--payload " + path.string() +
                ": the payload holds no files; its first record must be the main library";
        return false;
    }
    return true;
}

bool payload_file_has_index(const fs::path& path) {
    std::string data;
    PayloadIndex index;
    // A file that cannot be read also gives false, so the caller cannot tell it from one without a
    // valid index.
    return read_file(path, data) &&
           find_payload_index(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                              index) == PayloadIndexStatus::valid;
}
