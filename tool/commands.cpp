/*
 * Carries out the build, pack, list and verify commands once their options are parsed. Build and
 * pack check their inputs first, then gather the records of a folder, pack them into a temporary
 * file and commit the output as the last step that can fail; build also wraps the payload, packed
 * here or given ready-made, in a launcher. List and verify load a file, find the payload in it and
 * read its records. A failure is printed on stderr through refuse, and the command then returns
 * exit_refused.
 */
#include "tool/commands.h"

#include "tool/folder_records.h"
#include "tool/input_checks.h"
#include "tool/launcher_image.h"
#include "tool/output_file.h"
#include "tool/payload_listing.h"
#include "tool/payload_writer.h"
#include "tool/sdk.h"
#include "tool/text_conversion.h"

#include <cstdio>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Returns the exit code as well as printing, so that a command can end with return refuse(error).
// The message goes to stderr, which keeps it out of a listing redirected from stdout.
int refuse(const std::string& message) {
    std::fprintf(stderr, "bruvik-onefile: %s\n", message.c_str());
    return exit_refused;
}

// Counts in millions of bytes, not in units of 1024: 12,345,678 gives "12.3 MB" and 40,000 gives
// "0.0 MB". The buffer holds even the largest 64-bit count, which has 14 digits before the point.
std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The records of the folder, the output left out (see leave_out_output). Nothing is written.
bool gather_folder(const fs::path& folder, const std::optional<std::string>& main_option,
                   const fs::path& output, OutputKind kind, std::vector<PayloadRecord>& records,
                   std::string& error) {
    // The order matters: the scan takes the main library chosen before it, and the output can be
    // left out only of records that are already there. The first step that fails ends the chain,
    // with its message in error.
    std::string main_library;
    return choose_main_library(folder, main_option, main_library, error) &&
           collect_folder_records(folder, main_library, records, error) &&
           leave_out_output(folder, output, kind, records, error);
}

// Writes the payload of records to file, a temporary of the caller's.
bool write_records(const std::vector<PayloadRecord>& records, int level, bool checksum,
                   const fs::path& file, std::uint64_t& input_bytes, std::uint64_t& payload_bytes,
                   std::string& error) {
    PayloadWriteOptions options;
    options.compression_level = level;
    options.content_checksum = checksum;
    options.content_checksum = checksum;
    // A progress line only for a person watching, and only when there is time to watch.
    const bool show_progress = isatty(fileno(stderr)) != 0;
    // Stays -1 until a progress line has been drawn, which is how the code after write_payload
    // knows whether there is a line to end.
    int shown_percent = -1;
    if (show_progress) {
        // Holds shown_percent by reference, so options must not be used after this function
        // returns.
        options.progress = [&shown_percent](std::uint64_t done, std::uint64_t total) {
            // Below 32 MiB (33,554,432 bytes) nothing is shown. This also keeps a total of 0 away
            // from the division below.
            if (total < (std::uint64_t{32} << 20)) {
                return;
            }
            // Rounds down, so 100 appears only once done has reached total. Comparing with the
            // percentage shown last keeps the terminal from being rewritten at every call.
            const int percent = static_cast<int>(done * 100 / total);
            if (percent != shown_percent) {
                shown_percent = percent;
                // The carriage return goes back to the start of the line and the fixed width of
                // the number lets each text cover the one before. Without a newline the text may
                // stay in a buffer, hence the flush.
                std::fprintf(stderr, "\rbruvik-onefile: packing %3d%% of %s", percent,
                             megabytes(total).c_str());
                std::fflush(stderr);
            }
        };
    }
    const PayloadWriteResult result = write_payload(file, records, options);
    // The progress text has no newline of its own; without this one, an error message or the
    // summary would continue on the same line.
    if (shown_percent >= 0) {
        std::fputc('\n', stderr);
    }
    if (!result) {
        error = result.error;
        return false;
    }
    // The size before packing is the sum of the record sizes. Both counts are set only on success,
    // so a caller must not report them after a false return.
    input_bytes = 0;
    for (const PayloadRecord& record : records) {
        input_bytes += record.size;
    }
    payload_bytes = result.payload_length;
    return true;
}

} // namespace

// Runs in three stages: check the options and find the SDK, settle where the payload comes from,
// then write. With --payload, records stays empty and the given file is used as it is; otherwise
// the folder is packed into a second temporary file, which becomes the launcher's payload.
int build_command(const Options& options) {
    std::string error;
    const fs::path output = utf8_path(options.output);
    std::string stem = output.filename().string();
    if (has_extension(stem, ".exe")) {
        // Takes off the 4 characters of ".exe", so an output of "out/app.exe" gives the default
        // product name "app".
        stem.resize(stem.size() - 4);
    }

    LauncherInputs inputs;
    inputs.company = options.company.value_or("");
    inputs.product = options.product.value_or(stem);
    inputs.version = options.version.value_or("1.0.0.0");
    // The description falls back to the product, so inputs.product must be set before this line.
    // value_or steps in only for an option that was not given; one given as empty text stays
    // empty.
    inputs.description = options.description.value_or(inputs.product);
    inputs.file_name = output.filename().string();
    inputs.console = options.console;
    unsigned numbers[4];
    int level = default_level;
    if (!check_text("--company", inputs.company, error) ||
        !check_text("--product", inputs.product, error) ||
        !check_text("--description", inputs.description, error) ||
        !check_text("-o", inputs.file_name, error) || !parse_level(options.level, level, error)) {
        return refuse(error);
    }
    // The parsed numbers serve only this check; what goes on to write_launcher is the text in
    // inputs.version.
    if (!parse_version(inputs.version, numbers)) {
        return refuse("--version " + inputs.version +
                      ": expected four numbers from 0 to 65535, like 1.2.3.4");
    }
    if (options.icon) {
        if (!check_icon(*options.icon, error)) {
            return refuse(error);
        }
        inputs.icon = utf8_path(*options.icon);
    }
    // Everything that can fail quickly is checked before the folder is packed.
    fs::path sdk;
    if (!find_sdk(options.sdk.value_or(""), sdk, error)) {
        return refuse(error);
    }

    // The output is never one of the inputs, and nothing is written before the inputs pass.
    if (options.icon && same_file(output, inputs.icon)) {
        return refuse("-o " + options.output + " is the --icon file; write the output elsewhere");
    }
    std::vector<PayloadRecord> records;
    if (options.payload) {
        inputs.payload = utf8_path(*options.payload);
        // Compared before any OutputFile is created, because the finished launcher would otherwise
        // take the place of the payload it was made from.
        if (same_file(output, inputs.payload)) {
            return refuse("-o " + options.output +
                          " is the --payload file; write the output elsewhere");
        }
        if (!check_payload(inputs.payload, error)) {
            return refuse(error);
        }
    } else if (!gather_folder(utf8_path(options.positional[0]), options.main_library, output,
                              OutputKind::executable, records, error)) {
        return refuse(error);
    }

    // Two outputs beside each other: executable is the one that is committed, while packed only
    // lends its temporary file as the launcher's payload and is never committed. Both are declared
    // here because write_launcher needs them after the branch below has ended.
    OutputFile executable;
    OutputFile packed;
    std::uint64_t input_bytes = 0;
    std::uint64_t payload_bytes = 0;
    // Comes before the packing, so that an output that cannot be created is refused without first
    // compressing a whole folder.
    if (!executable.create(output, error)) {
        return refuse(error);
    }
    if (options.payload) {
        std::error_code code;
        payload_bytes = fs::file_size(inputs.payload, code);
    } else {
        if (!packed.create(output, error) ||
            !write_records(records, level, !options.no_checksum, packed.temporary(), input_bytes,
                           payload_bytes, error)) {
            return refuse(error);
        }
        inputs.payload = packed.temporary();
    }
    // The commit runs only when write_launcher has succeeded, so a launcher that failed halfway is
    // not put in place as the output.
    if (!write_launcher(sdk, inputs, executable.temporary(), error) || !executable.commit(error)) {
        return refuse(error);
    }
    if (options.payload) {
        std::printf("bruvik-onefile: wrote %s (payload of %s)\n", options.output.c_str(),
                    megabytes(payload_bytes).c_str());
    } else {
        std::printf("bruvik-onefile: wrote %s (%zu files, %s packed into %s)\n",
                    options.output.c_str(), records.size(), megabytes(input_bytes).c_str(),
                    megabytes(payload_bytes).c_str());
    }
    return 0;
}

// Packs a folder into a payload file without a launcher. The level is parsed before the folder is
// scanned, and the chain below creates the file only once the records are gathered and commits it
// only once they are written.
int pack_command(const Options& options) {
    std::string error;
    int level = default_level;
    if (!parse_level(options.level, level, error)) {
        return refuse(error);
    }
    const fs::path output = utf8_path(options.output);
    std::vector<PayloadRecord> records;
    OutputFile file;
    std::uint64_t input_bytes = 0;
    std::uint64_t payload_bytes = 0;
    if (!gather_folder(utf8_path(options.positional[0]), options.main_library, output,
                       OutputKind::payload, records, error) ||
        !file.create(output, error) ||
        !write_records(records, level, !options.no_checksum, file.temporary(), input_bytes,
                       payload_bytes, error) ||
        !file.commit(error)) {
        return refuse(error);
    }
    std::printf("bruvik-onefile: wrote %s (%zu files, %s packed into %s)\n", options.output.c_str(),
                records.size(), megabytes(input_bytes).c_str(), megabytes(payload_bytes).c_str());
    return 0;
}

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
    // "MZ" are the first two bytes of a Windows executable; any other file is taken whole as a
    // payload and left for read_payload_records to judge. A file shorter than two bytes is no
    // special case, since substr just gives a shorter view.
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
    // A false return does not end the command at once: the records read before the failure are
    // still listed, and the refusal follows them.
    const bool complete = read_payload_records(payload, records, error, &check);
    std::uint64_t total = 0;
    for (const ListedRecord& record : records) {
        std::printf("%12llu  %s\n", static_cast<unsigned long long>(record.size),
                    record.name.c_str());
        total += record.size;
    }
    if (!complete) {
        // stdout may be buffered while stderr is not; flushing first puts the listed records
        // before the error when both go to the same place.
        std::fflush(stdout);
        return refuse(path + ": " + error);
    }
    // The total line appears only for a payload read to its end, so a listing without it is
    // incomplete. It sets the unpacked sum beside the packed size.
    std::printf("%12llu  (%zu files; payload of %zu bytes)\n",
                static_cast<unsigned long long>(total), records.size(), payload.size());
    return 0;
}

// Reads the same records as list_command but prints none of them, only a verdict. A payload that
// decodes without a checksum on every frame still returns 0; the text alone tells the difference.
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
        std::to_string(records.size()) + " files, " + std::to_string(total) + " bytes";
    if (check.checked_frames == check.frames) {
        std::printf("%s: intact (%s; every frame's checksum matches)\n", path.c_str(),
                    contents.c_str());
    } else {
        // With 5 frames of which 3 were checked, this is 2 and the text reads "2 of its 5 frames
        // carry no checksum". With a single frame, getting here means that it was the unchecked
        // one, so no count is given.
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
