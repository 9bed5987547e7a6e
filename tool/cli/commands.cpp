/*
 * Carries out the tool's commands: build, pack, list and verify. Build and pack check their
 * options, gather a folder's records, write the payload to a temporary and commit the output as
 * the last step that can fail; build also wraps the payload, or a ready one, in a launcher. List
 * and verify share load_payload, which finds the payload in a file, and then read its records. A
 * failure in a command ends in one refusal line on standard error and the exit code exit_refused.
 */
#include "tool/cli/commands.h"

#include "tool/folder/folder_records.h"
#include "tool/cli/option_checks.h"
#include "tool/folder/file_choice.h"
#include "tool/folder/output_overlap.h"
#include "tool/pe/launcher_image.h"
#include "tool/pe/program_image.h"
#include "tool/cli/output_file.h"
#include "tool/payload/payload_listing.h"
#include "tool/payload/payload_writer.h"
#include "tool/cli/progress_display.h"
#include "tool/folder/runner_records.h"
#include "tool/pe/sdk.h"
#include "tool/target_template.h"
#include "tool/text_conversion.h"
#include "tool/whole_file.h"
#include "tool/folder/windows_names.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Returns the exit code so that a command can end with it in one statement. load_payload drops the
// result, and its callers return exit_refused themselves.
int refuse(const std::string& message) {
    std::fprintf(stderr, "bruvik-onefile: %s\n", message.c_str());
    return exit_refused;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    // A megabyte here is a million bytes, not 1048576: 12345678 bytes print as 12.3 MB.
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The steady clock does not jump when the system time is set, so the duration cannot come out
// negative.
std::string seconds_since(std::chrono::steady_clock::time_point start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return text;
}

std::string count_of_files(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

// What a packed folder became: the user's files and their size, what the tool added to them,
// the payload's size and its share of everything packed.
std::string packed_text(std::size_t file_count, std::uint64_t file_bytes, std::uint64_t added_bytes,
                        std::uint64_t payload_bytes) {
    // For 3 files of 40000000 bytes, a runner of 10000000 and a payload of 20000000 the text is "3
    // files, 40.0 MB, and the --run runner's 10.0 MB, packed into 20.0 MB, 40.0%".
    std::string text = count_of_files(file_count) + ", " + megabytes(file_bytes);
    if (added_bytes > 0) {
        text += ", and the --run runner's " + megabytes(added_bytes) + ",";
    }
    text += " packed into " + megabytes(payload_bytes);
    const std::uint64_t input_bytes = file_bytes + added_bytes;
    // The share is of everything packed, the runner included. When all files are empty there is
    // nothing to divide by, so the share is left out.
    if (input_bytes > 0) {
        char share[32];
        std::snprintf(share, sizeof share, ", %.1f%%",
                      100.0 * static_cast<double>(payload_bytes) /
                          static_cast<double>(input_bytes));
        text += share;
    }
    return text;
}

void show(const std::string& text) {
    if (!text.empty()) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
}

// What --run adds to the folder: the program and the SDK's runner library; gather_folder
// learns the program's subsystem.
struct RunProgram {
    std::string program;
    std::string arguments;
    fs::path runner_library;
    // Holds 0 until gather_folder has run, so launcher_kind must not be given this value before
    // then.
    std::uint16_t subsystem = 0;
};

// The runner of --run from the SDK, when options ask for --run. False with a message when the
// SDK has none.
bool prepare_run(const Options& options, const fs::path& sdk, RunProgram& run, std::string& error) {
    // The caller must have tested options.run, which is dereferenced here without a check.
    run.program = *options.run;
    run.arguments = options.run_args.value_or("");
    run.runner_library = sdk / sdk_runner_library;
    // Passing an error code makes the test return false instead of throwing, so a library that
    // cannot be examined gets the same message as a missing one.
    std::error_code code;
    if (!fs::is_regular_file(run.runner_library, code)) {
        error = "the launcher SDK in " + sdk.string() + " has no " + sdk_runner_library +
                ", which --run needs; build it with the Windows build (cmake --build --preset "
                "windows)";
        return false;
    }
    return true;
}

// The launcher's subsystem and, for the summary, why: --console or --gui, else with --run the
// program's own, else GUI.
struct LauncherKind {
    // The defaults describe a GUI launcher without a reason. A ready payload packed without --run
    // leaves text empty, and the summary then does not print it.
    bool console = false;
    std::string text;
};

// --console is tested first, so it wins if both options are set. With neither, the subsystem
// decides, and a value other than the console one counts as GUI. The program's name serves only
// the wording, as in "console launcher, as app.exe is a console program".
LauncherKind launcher_kind(const Options& options, const std::string& program,
                           std::uint16_t subsystem) {
    if (options.console) {
        return {true, "console launcher (--console)"};
    }
    if (options.gui) {
        return {false, "GUI launcher (--gui)"};
    }
    const bool console = subsystem == subsystem_windows_console;
    return {console, std::string(console ? "console" : "GUI") + " launcher, as " + program +
                         " is a " + (console ? "console" : "GUI") + " program"};
}

// A temporary that an earlier build left in the folder is not packed; the user hears of it,
// since a killed build is the likeliest cause and the file can go.
void warn_of_leftovers(const std::vector<fs::path>& leftovers, bool quiet) {
    if (quiet) {
        return;
    }
    for (const fs::path& leftover : leftovers) {
        std::fprintf(stderr,
                     "bruvik-onefile: warning: %s is a temporary file that an earlier build left "
                     "behind; it is not packed\n",
                     leftover.string().c_str());
    }
}

// The records of the folder, the output and the tool's temporaries left out (see
// leave_out_output and collect_folder_records), each of a name that Windows can create; with
// run, the runner's records added. Nothing is written.
bool gather_folder(const fs::path& folder, const std::optional<std::string>& main_option,
                   RunProgram* run, const fs::path& output, OutputKind kind, bool quiet,
                   std::vector<PayloadRecord>& records, std::string& error) {
    // Just one of these two gets chosen: with run the program, and main_option is not looked at;
    // otherwise the main library.
    std::string main_library;
    std::string program;
    if (run != nullptr) {
        if (!choose_program(folder, run->program, program, run->subsystem, error)) {
            return false;
        }
        // The chosen program is a name relative to the folder, so it is joined to the folder
        // before the comparison. Writing the output over it would destroy the file that is to be
        // packed.
        if (same_file(folder / utf8_path(program), output)) {
            error = "-o " + output.string() + " is the --run program; write the output elsewhere";
            return false;
        }
    } else if (!choose_main_library(folder, main_option, main_library, error)) {
        return false;
    }
    std::vector<fs::path> leftovers;
    if (!collect_folder_records(folder, main_library, records, error, &leftovers)) {
        return false;
    }
    warn_of_leftovers(leftovers, quiet);
    // Each step works on the list that the one before it left, and the first failure stops the
    // chain with its message in error. The name check comes last so that it sees the final list,
    // with the runner's records in it and the output taken out.
    return (run == nullptr || add_runner_records(run->runner_library, program, run->arguments,
                                                 folder.string(), records, error)) &&
           leave_out_output(folder, output, kind, records, error) &&
           check_windows_names(records, folder.string(), error);
}

// Writes the payload of records to file, a temporary of the caller's. quiet: no progress line.
bool write_records(const std::vector<PayloadRecord>& records, int level, bool checksum,
                   bool single_frame, bool quiet, const fs::path& file, std::uint64_t& input_bytes,
                   std::uint64_t& payload_bytes, std::string& error) {
    PayloadWriteOptions options;
    options.compression_level = level;
    options.content_checksum = checksum;
    options.single_frame = single_frame;
    // A progress line only for a person watching: never into a file or a pipe.
    std::optional<ProgressDisplay> display;
    if (!quiet && is_terminal(stderr)) {
        display.emplace([] { return std::chrono::steady_clock::now(); },
                        [] { return terminal_columns(stderr); });
        // The callback holds a reference to display, so display must outlive the write_payload
        // call. It is set only after emplace, which is why it can use display without testing it.
        // Without a display the progress option keeps its default.
        options.progress = [&display](std::uint64_t done, std::uint64_t total,
                                      std::u16string_view reading) {
            show(display->update(done, total, reading));
        };
    }
    const PayloadWriteResult result = write_payload(file, records, options);
    // The display is closed on both paths before the function returns. On failure it is cleared
    // first, so that the refusal printed later does not run into a half-drawn progress line.
    if (display) {
        show(result ? display->finish(result.decoded_length) : display->clear());
    }
    if (!result) {
        error = result.error;
        return false;
    }
    // Both totals are set only after a successful write; on failure the caller's values stay as
    // they were. This sum covers all records, the runner's included, which packed_counts relies
    // on.
    input_bytes = 0;
    for (const PayloadRecord& record : records) {
        input_bytes += record.size;
    }
    payload_bytes = result.payload_length;
    return true;
}

} // namespace

namespace {

// The user's own files among records and their size, and the size of what --run added.
struct PackedCounts {
    std::size_t files = 0;
    std::uint64_t file_bytes = 0;
    std::uint64_t added_bytes = 0;
};

// records as gather_folder made them, with run the runner's among them.
PackedCounts packed_counts(const std::vector<PayloadRecord>& records, bool run,
                           std::uint64_t input_bytes) {
    PackedCounts counts;
    for (const PayloadRecord& record : records) {
        // The name alone does not decide: without --run a user's file with a runner record's name
        // is still the user's.
        const bool added = run && is_runner_record(record.name);
        counts.files += added ? 0 : 1;
        counts.added_bytes += added ? record.size : 0;
    }
    // Takes the user's share by subtraction, so input_bytes must be the sum that write_records
    // made of the same records. With files of 100 and 200 bytes and a runner of 50, input_bytes is
    // 350 and the user's share 300.
    counts.file_bytes = input_bytes - counts.added_bytes;
    return counts;
}

// A ready payload that --payload names: its --run program, checked as build --run checks
// one, and the launcher it gets. False with a message.
bool inspect_payload_run(const Options& options, const fs::path& payload, PayloadRun& run,
                         LauncherKind& kind, std::string& error) {
    std::string data;
    // read_file gives no message of its own, so an error that is still empty below means that the
    // file could not be read. This needs error to be empty on entry.
    if (!read_file(payload, data) || !read_payload_run(data, run, error)) {
        error = "--payload " + payload.string() + ": " + (error.empty() ? "cannot read" : error);
        return false;
    }
    // New arguments can only replace those of a program that the payload already names, so they
    // are refused for a payload that has none.
    if (options.run_args && !run.packed_with_run) {
        error = "--run-args: --payload " + payload.string() +
                " was not packed with --run; pack it with 'pack APP_DIR --run PROGRAM.exe'";
        return false;
    }
    // With no program to take a subsystem from, only --console matters and the launcher is
    // otherwise a GUI one.
    if (!run.packed_with_run) {
        kind.console = options.console;
        return true;
    }
    const ImageFacts facts = inspect_image(run.program_start);
    const bool program =
        facts.kind == ImageKind::program &&
        (facts.subsystem == subsystem_windows_console || facts.subsystem == subsystem_windows_gui);
    // An explicit --console or --gui settles the launcher's kind without the program's subsystem,
    // so a program that is not recognised is refused only when neither is given.
    if (!program && !options.console && !options.gui) {
        error = "--payload " + payload.string() + ": its --run program " + run.program +
                " is no 64-bit Windows console or GUI program; pack the folder again with "
                "--run naming the program's .exe";
        return false;
    }
    kind = launcher_kind(options, run.program, facts.subsystem);
    return true;
}

} // namespace

int build_command(const Options& options) {
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    const fs::path output = utf8_path(options.output);
    // The file name without .exe is the default product name: an output of out/app.exe gives
    // "app". A name with another ending is kept whole.
    std::string stem = output.filename().string();
    if (has_extension(stem, ".exe")) {
        stem.resize(stem.size() - 4);
    }

    LauncherInputs inputs;
    inputs.company = options.company.value_or("");
    inputs.product = options.product.value_or(stem);
    inputs.version = options.version.value_or("1.0.0.0");
    // The description falls back to the product, so the product must be settled first, with its
    // own default already applied.
    inputs.description = options.description.value_or(inputs.product);
    inputs.file_name = output.filename().string();
    // This value stands only for a folder built without --run. The --payload and --run branches
    // below replace it with the kind that they work out.
    inputs.console = options.console;
    // parse_version needs somewhere to put the four numbers, but only its verdict is used here;
    // the launcher inputs keep the version as text.
    unsigned numbers[4];
    int level = default_level;
    // The chain stops at the first check that fails, so error holds the message of that one.
    if (!check_text("--company", inputs.company, error) ||
        !check_text("--product", inputs.product, error) ||
        !check_text("--description", inputs.description, error) ||
        !check_text("-o", inputs.file_name, error) || !parse_level(options.level, level, error) ||
        (options.run_args && !check_run_arguments(*options.run_args, error))) {
        return refuse(error);
    }
    if (!parse_version(inputs.version, numbers)) {
        return refuse("--version " + inputs.version +
                      ": expected four numbers from 0 to 65535, like 1.2.3.4");
    }
    // Set to the option that makes the executable a cache's.
    std::string cache_option;
    if (options.target_dir || options.cache) {
        // The template is checked against the final company, product and version, so this must
        // follow their defaults and checks.
        const TemplateValues values{inputs.company, inputs.product, inputs.version};
        inputs.target_template =
            options.cache ? cache_target_template(values) : *options.target_dir;
        bool per_run = false;
        if (!check_text("--target-dir", inputs.target_template, error) ||
            !check_target_template(inputs.target_template, values, per_run, error)) {
            return refuse(error);
        }
        // cache_option is both a flag and the start of later messages. It stays empty for a
        // per-run target, and otherwise holds "--cache" or "--target-dir" with its template, so
        // that a refusal names the option the user gave.
        if (!per_run) {
            cache_option = options.cache ? "--cache" : "--target-dir " + inputs.target_template;
        }
    }
    // The launcher checks a cache's tree against the payload's index.
    if (!cache_option.empty() && options.single_frame) {
        return refuse(cache_option +
                      ": a cache needs a payload with an index, which --single-frame leaves "
                      "out; build without --single-frame");
    }
    if (options.icon) {
        if (!check_icon(*options.icon, error)) {
            return refuse(error);
        }
        inputs.icon = utf8_path(*options.icon);
    }
    // Everything that can fail quickly is checked before the folder is packed.
    fs::path sdk;
    // The SDK is needed by both branches below and for the launcher itself, so a build without one
    // is refused before any packing.
    if (!find_sdk(options.sdk.value_or(""), sdk, error)) {
        return refuse(error);
    }

    // The output is never one of the inputs, and nothing is written before the inputs pass.
    if (options.icon && same_file(output, inputs.icon)) {
        return refuse("-o " + options.output + " is the --icon file; write the output elsewhere");
    }
    std::vector<PayloadRecord> records;
    // run serves only the folder branch and payload_run only the --payload branch, while both can
    // set kind for the summary.
    RunProgram run;
    PayloadRun payload_run;
    LauncherKind kind;
    if (options.payload) {
        inputs.payload = utf8_path(*options.payload);
        if (same_file(output, inputs.payload)) {
            return refuse("-o " + options.output +
                          " is the --payload file; write the output elsewhere");
        }
        if (!check_payload(inputs.payload, error) ||
            !inspect_payload_run(options, inputs.payload, payload_run, kind, error)) {
            return refuse(error);
        }
        // The --single-frame test above covers only a payload packed by this command. A ready one
        // may have been packed without an index earlier, so its file is examined.
        if (!cache_option.empty() && !payload_file_has_index(inputs.payload)) {
            return refuse(
                cache_option + ": a cache needs a payload with an index, which --payload " +
                inputs.payload.string() + " has not; pack it again without --single-frame");
        }
        inputs.console = kind.console;
        // Only a ready payload needs its new arguments carried by the launcher. When a folder is
        // packed, prepare_run and add_runner_records put them into the payload.
        inputs.run_arguments = options.run_args;
    } else {
        if (options.run && !prepare_run(options, sdk, run, error)) {
            return refuse(error);
        }
        // Reads positional[0] without a check, so a build without --payload must come with a
        // folder argument.
        if (!gather_folder(utf8_path(options.positional[0]), options.main_library,
                           options.run ? &run : nullptr, output, OutputKind::executable,
                           options.quiet, records, error)) {
            return refuse(error);
        }
        // This has to follow gather_folder, which fills in run.subsystem.
        if (options.run) {
            kind = launcher_kind(options, *options.run, run.subsystem);
            inputs.console = kind.console;
        }
    }

    // Both temporaries are created from the output's path, but only executable is committed.
    // packed must live until write_launcher has read it, so it is declared out here and not in the
    // branch that fills it.
    OutputFile executable;
    OutputFile packed;
    std::uint64_t input_bytes = 0;
    std::uint64_t payload_bytes = 0;
    // Created before the packing, so that an output that cannot be written is refused without the
    // wait.
    if (!executable.create(output, error)) {
        return refuse(error);
    }
    if (options.payload) {
        std::error_code code;
        // The size is only for the summary. A ready payload is not packed again, so input_bytes
        // stays 0.
        payload_bytes = fs::file_size(inputs.payload, code);
    } else {
        if (!packed.create(output, error) ||
            !write_records(records, level, !options.no_checksum, options.single_frame,
                           options.quiet, packed.temporary(), input_bytes, payload_bytes, error)) {
            return refuse(error);
        }
        // From here on a freshly packed payload and a ready one look the same to write_launcher.
        inputs.payload = packed.temporary();
    }
    // The commit runs only if the whole launcher was written, so a failed write does not reach the
    // output's final name.
    if (!write_launcher(sdk, inputs, executable.temporary(), error) || !executable.commit(error)) {
        return refuse(error);
    }
    if (options.quiet) {
        return 0;
    }
    std::string contents;
    if (options.payload) {
        contents = "payload of " + megabytes(payload_bytes);
        // A payload packed with --run reads, for example, "payload of 12.3 MB with new --run-args;
        // console launcher (--console)". Without --run only the size is shown, since kind.text is
        // empty.
        if (payload_run.packed_with_run) {
            contents +=
                std::string(options.run_args ? " with new --run-args" : "") + "; " + kind.text;
        }
    } else {
        const PackedCounts counts = packed_counts(records, options.run.has_value(), input_bytes);
        contents = packed_text(counts.files, counts.file_bytes, counts.added_bytes, payload_bytes);
        if (options.run) {
            contents += "; " + kind.text;
        }
    }
    std::printf("bruvik-onefile: wrote %s (%s, in %s)\n", options.output.c_str(), contents.c_str(),
                seconds_since(started).c_str());
    return 0;
}

// Follows the same path as a folder build, but the payload itself is the output: there is no
// launcher, so its temporary is committed directly.
int pack_command(const Options& options) {
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    int level = default_level;
    if (!parse_level(options.level, level, error) ||
        (options.run_args && !check_run_arguments(*options.run_args, error))) {
        return refuse(error);
    }
    RunProgram run;
    // The SDK is looked up only for its runner library, so packing without --run works where no
    // SDK is installed.
    if (options.run) {
        fs::path sdk;
        if (!find_sdk(options.sdk.value_or(""), sdk, error) ||
            !prepare_run(options, sdk, run, error)) {
            return refuse(error);
        }
    }
    const fs::path output = utf8_path(options.output);
    std::vector<PayloadRecord> records;
    OutputFile file;
    std::uint64_t input_bytes = 0;
    std::uint64_t payload_bytes = 0;
    // The order matters: a folder that is refused leaves no temporary behind because none has been
    // created yet, and the commit comes last so that only a complete payload takes the output's
    // name.
    if (!gather_folder(utf8_path(options.positional[0]), options.main_library,
                       options.run ? &run : nullptr, output, OutputKind::payload, options.quiet,
                       records, error) ||
        !file.create(output, error) ||
        !write_records(records, level, !options.no_checksum, options.single_frame, options.quiet,
                       file.temporary(), input_bytes, payload_bytes, error) ||
        !file.commit(error)) {
        return refuse(error);
    }
    if (!options.quiet) {
        const PackedCounts counts = packed_counts(records, options.run.has_value(), input_bytes);
        std::printf(
            "bruvik-onefile: wrote %s (%s, in %s)\n", options.output.c_str(),
            packed_text(counts.files, counts.file_bytes, counts.added_bytes, payload_bytes).c_str(),
            seconds_since(started).c_str());
    }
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
    // payload is a view into data and owns nothing. The caller must keep data alive and unchanged
    // for as long as it uses payload, which is why both are handed back.
    payload = data;
    // Windows executables begin with "MZ", and only then is the payload searched for inside the
    // file. Other files are taken whole, and reading the records later decides whether they are
    // payloads. An empty or one-byte file is fine here, since substr shortens its result.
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
    // The result is kept instead of returning at once, so that records read before a failure are
    // still listed ahead of the refusal.
    const bool complete = read_payload_records(payload, records, error, &check);
    std::uint64_t total = 0;
    for (const ListedRecord& record : records) {
        // The cast matches %llu, since std::uint64_t is a different type on some platforms. Sizes
        // are right-aligned in 12 columns, so that the total below lines up with them.
        std::printf("%12llu  %s\n", static_cast<unsigned long long>(record.size),
                    record.name.c_str());
        total += record.size;
    }
    if (!complete) {
        // Standard output may be buffered while the refusal goes to standard error; flushing first
        // keeps the rows ahead of it when both go to the same place.
        std::fflush(stdout);
        return refuse(path + ": " + error);
    }
    // The first number is the unpacked total of the records, and the last is the size of the
    // payload as stored.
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
    // A file that cannot be opened or holds no payload was already refused by load_payload without
    // the word "damaged", which is kept for payloads that fail to decode.
    if (!read_payload_records(payload, records, error, &check)) {
        return refuse(path + ": damaged: " + error);
    }
    std::uint64_t total = 0;
    for (const ListedRecord& record : records) {
        total += record.size;
    }
    const std::string contents =
        count_of_files(records.size()) + ", " + std::to_string(total) + " bytes";
    // Successful decoding alone does not show that the content is unchanged; only a frame with a
    // checksum can prove that. Frames without one change the wording but not the exit code, which
    // is 0 either way.
    if (check.checked_frames == check.frames) {
        std::printf("%s: intact (%s; every frame's checksum matches)\n", path.c_str(),
                    contents.c_str());
    } else {
        const std::size_t unchecked = check.frames - check.checked_frames;
        // With 5 frames of which 3 were checked, this gives "2 of its 5 frames carry" and the
        // sentence ends with "them". A payload of one frame gets "its frame carries" and "it".
        const std::string which = check.frames == 1
                                      ? "its frame carries"
                                      : std::to_string(unchecked) + " of its " +
                                            std::to_string(check.frames) + " frames carry";
        std::printf("%s: decodes (%s), but %s no checksum: damage inside %s would go unnoticed\n",
                    path.c_str(), contents.c_str(), which.c_str(), unchecked == 1 ? "it" : "them");
    }
    return 0;
}
