#include "tool/cli/packing.h"

#include "tool/cli/progress_display.h"
#include "tool/cli/run_arguments.h"
#include "tool/folder/empty_folders.h"
#include "tool/folder/file_choice.h"
#include "tool/folder/folder_records.h"
#include "tool/folder/runner_records.h"
#include "tool/payload/payload_writer.h"
#include "tool/payload/windows_names.h"
#include "tool/pe/program_image.h"
#include "tool/pe/sdk.h"
#include "tool/text_conversion.h"

#include <chrono>
#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The progress line's text on standard error at once, since it is redrawn in place.
void show(const std::string& text) {
    if (!text.empty()) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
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

} // namespace

// The runner of --run from the SDK, when options ask for --run. False with a message when the
// SDK has none.
bool prepare_run(const Options& options, const fs::path& sdk, RunProgram& run, std::string& error) {
    run.program = *options.run;
    run.arguments = options.run_args.value_or("");
    run.runner_library = sdk / sdk_runner_library;
    std::error_code code;
    if (!fs::is_regular_file(run.runner_library, code)) {
        error = "the launcher SDK in " + sdk.string() + " has no " + sdk_runner_library +
                ", which --run needs; build it with the Windows build (cmake --build --preset "
                "windows)";
        return false;
    }
    return true;
}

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

// The records of the folder, the output and the tool's temporaries left out (see
// leave_out_output and collect_folder_records), each of a name that Windows can create; with
// run, the runner's records added and the paths of its --run-args checked against them
// (tool/cli/run_arguments.h). Nothing is written.
bool gather_folder(const fs::path& folder, const std::optional<std::string>& main_option,
                   RunProgram* run, const fs::path& output, OutputKind kind, bool quiet,
                   std::vector<PayloadRecord>& records, std::string& left_out_line,
                   std::string& error) {
    std::string main_library;
    std::string program;
    if (run != nullptr) {
        if (!choose_program(folder, run->program, program, run->subsystem, error)) {
            return false;
        }
        if (same_file(folder / utf8_path(program), output)) {
            error = "-o " + output.string() + " is the --run program; write the output elsewhere";
            return false;
        }
    } else if (!choose_main_library(folder, main_option, main_library, error)) {
        return false;
    }
    std::vector<fs::path> leftovers;
    std::vector<std::string> folders;
    if (!collect_folder_records(folder, main_library, records, error, &leftovers, &folders)) {
        return false;
    }
    warn_of_leftovers(leftovers, quiet);
    if (!(run == nullptr || add_runner_records(run->runner_library, program, run->arguments,
                                               folder.string(), records, error)) ||
        !leave_out_output(folder, output, kind, records, error) ||
        !check_windows_names(records, folder.string(), error)) {
        return false;
    }
    left_out_line = left_out_folders_line(left_out_folders(folders, records));
    if (run == nullptr) {
        return true;
    }
    std::vector<std::u16string> names;
    for (const PayloadRecord& record : records) {
        names.push_back(record.name);
    }
    return check_run_directory_paths(run->arguments, names, folder.string(), error);
}

bool write_records(const std::vector<PayloadRecord>& records, const PackingSettings& settings,
                   const fs::path& file, std::uint64_t& input_bytes, std::uint64_t& payload_bytes,
                   std::string& error) {
    PayloadWriteOptions options;
    options.compression_level = settings.level;
    options.worker_count = settings.threads;
    options.content_checksum = settings.checksum;
    options.single_frame = settings.single_frame;
    // A progress line only for a person watching: never into a file or a pipe.
    std::optional<ProgressDisplay> display;
    if (!settings.quiet && is_terminal(stderr)) {
        display.emplace([] { return std::chrono::steady_clock::now(); },
                        [] { return terminal_columns(stderr); });
        options.progress = [&display](std::uint64_t done, std::uint64_t total,
                                      std::u16string_view reading) {
            show(display->update(done, total, reading));
        };
    }
    const PayloadWriteResult result = write_payload(file, records, options);
    if (display) {
        show(result ? display->finish(result.decoded_length) : display->clear());
    }
    if (!result) {
        error = result.error;
        return false;
    }
    input_bytes = 0;
    for (const PayloadRecord& record : records) {
        input_bytes += record.size;
    }
    payload_bytes = result.payload_length;
    return true;
}
