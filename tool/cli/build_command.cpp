#include "tool/cli/commands.h"

#include "tool/cli/command_output.h"
#include "tool/cli/environment_option.h"
#include "tool/cli/option_checks.h"
#include "tool/cli/output_file.h"
#include "tool/cli/packing.h"
#include "tool/cli/run_arguments.h"
#include "tool/cli/target_description.h"
#include "tool/folder/file_choice.h"
#include "tool/folder/output_overlap.h"
#include "tool/folder/runner_records.h"
#include "tool/pe/launcher_image.h"
#include "tool/pe/program_image.h"
#include "tool/pe/sdk.h"
#include "tool/target_template.h"
#include "tool/text_conversion.h"
#include "tool/whole_file.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What the options of build come to once their values pass.
struct BuildSettings {
    fs::path output;
    LauncherInputs inputs;
    PackingSettings packing;
    fs::path sdk;
    // The option that makes the executable a cache's, as the user gave it; empty for per-run.
    std::string cache_option;
};

// What goes into the executable: the folder's records, or the ready payload of --payload, and
// with --run the launcher that the program asks for.
struct BuildPlan {
    std::vector<PayloadRecord> records;
    RunProgram run;
    PayloadRun payload_run;
    LauncherKind kind;
    // The summary's line on the empty folders left out, empty for none.
    std::string left_out_line;
};

// What was written, for the summary.
struct BuildSizes {
    std::uint64_t input_bytes = 0;
    std::uint64_t payload_bytes = 0;
    std::string payload_id;
};

// The build-time strings and the values that the launcher carries, from the options and their
// defaults.
LauncherInputs launcher_inputs(const Options& options, const fs::path& output) {
    std::string stem = output.filename().string();
    if (has_extension(stem, ".exe")) {
        stem.resize(stem.size() - 4);
    }
    LauncherInputs inputs;
    inputs.company = options.company.value_or("");
    inputs.product = options.product.value_or(stem);
    inputs.version = options.version.value_or("1.0.0.0");
    inputs.description = options.description.value_or(inputs.product);
    inputs.file_name = output.filename().string();
    inputs.console = options.console;
    return inputs;
}

// The target template of --target-dir or --cache, checked, into inputs; cache_option names a
// cache's.
bool check_target_dir(const Options& options, LauncherInputs& inputs, std::string& cache_option,
                      std::string& error) {
    if (!options.target_dir && !options.cache) {
        return true;
    }
    const TemplateValues values{inputs.company, inputs.product, inputs.version};
    inputs.target_template = options.cache ? cache_target_template(values) : *options.target_dir;
    bool per_run = false;
    if (!check_text("--target-dir", inputs.target_template, error) ||
        !check_target_template(inputs.target_template, values, per_run, error)) {
        return false;
    }
    if (!per_run) {
        cache_option = options.cache ? "--cache" : "--target-dir " + inputs.target_template;
    }
    // The launcher checks a cache's tree against the payload's index.
    if (!cache_option.empty() && options.single_frame) {
        error = cache_option +
                ": a cache needs a payload with an index, which --single-frame leaves out; build "
                "without --single-frame";
        return false;
    }
    return true;
}

// The check: every value that can fail quickly, before the folder is packed, and the output
// that is one of the inputs. Nothing is read but the icon and the SDK's folder.
bool check_build(const Options& options, BuildSettings& settings, std::string& error) {
    settings.output = utf8_path(options.output);
    LauncherInputs& inputs = settings.inputs;
    inputs = launcher_inputs(options, settings.output);
    unsigned numbers[4];
    if (!check_text("--company", inputs.company, error) ||
        !check_text("--product", inputs.product, error) ||
        !check_text("--description", inputs.description, error) ||
        !check_text("-o", inputs.file_name, error) ||
        !parse_level(options.level, settings.packing.level, error) ||
        !parse_threads(options.threads, settings.packing.threads, error) ||
        (options.run_args && !check_run_arguments(*options.run_args, error))) {
        return false;
    }
    if (!parse_version(inputs.version, numbers)) {
        error =
            "--version " + inputs.version + ": expected four numbers from 0 to 65535, like 1.2.3.4";
        return false;
    }
    if (!check_target_dir(options, inputs, settings.cache_option, error) ||
        !check_environment(options.environment, error)) {
        return false;
    }
    inputs.environment = options.environment;
    if (options.icon) {
        if (!check_icon(*options.icon, error)) {
            return false;
        }
        inputs.icon = utf8_path(*options.icon);
    }
    settings.packing.checksum = !options.no_checksum;
    settings.packing.single_frame = options.single_frame;
    settings.packing.quiet = options.quiet;
    if (!find_sdk(options.sdk.value_or(""), settings.sdk, error)) {
        return false;
    }
    // The output is never one of the inputs, and nothing is written before the inputs pass.
    if (options.icon && same_file(settings.output, inputs.icon)) {
        error = "-o " + options.output + " is the --icon file; write the output elsewhere";
        return false;
    }
    return true;
}

// A ready payload that --payload names: its --run program, checked as build --run checks
// one, and the launcher it gets. False with a message.
bool inspect_payload_run(const Options& options, const fs::path& payload, PayloadRun& run,
                         LauncherKind& kind, std::string& error) {
    std::string data;
    if (!read_file(payload, data) || !read_payload_run(data, run, error)) {
        error = "--payload " + payload.string() + ": " + (error.empty() ? "cannot read" : error);
        return false;
    }
    if (options.run_args && !run.packed_with_run) {
        error = "--run-args: --payload " + payload.string() +
                " was not packed with --run; pack it with 'pack APP_DIR --run PROGRAM.exe'";
        return false;
    }
    if (!run.packed_with_run) {
        kind.console = options.console;
        return true;
    }
    if (options.run_args && !check_run_directory_paths(*options.run_args, run.names,
                                                       "--payload " + payload.string(), error)) {
        return false;
    }
    const ImageFacts facts = inspect_image(run.program_start);
    const bool program =
        facts.kind == ImageKind::program &&
        (facts.subsystem == subsystem_windows_console || facts.subsystem == subsystem_windows_gui);
    if (!program && !options.console && !options.gui) {
        error = "--payload " + payload.string() + ": its --run program " + run.program +
                " is no 64-bit Windows console or GUI program; pack the folder again with "
                "--run naming the program's .exe";
        return false;
    }
    kind = launcher_kind(options, run.program, facts.subsystem);
    return true;
}

// The plan of --payload: the ready payload checked, and its --run program's launcher.
bool plan_from_payload(const Options& options, BuildSettings& settings, BuildPlan& plan,
                       std::string& error) {
    LauncherInputs& inputs = settings.inputs;
    inputs.payload = utf8_path(*options.payload);
    if (same_file(settings.output, inputs.payload)) {
        error = "-o " + options.output + " is the --payload file; write the output elsewhere";
        return false;
    }
    if (!check_payload(inputs.payload, error) ||
        !inspect_payload_run(options, inputs.payload, plan.payload_run, plan.kind, error)) {
        return false;
    }
    if (!settings.cache_option.empty() && !payload_file_has_index(inputs.payload)) {
        error = settings.cache_option +
                ": a cache needs a payload with an index, which --payload " +
                inputs.payload.string() + " has not; pack it again without --single-frame";
        return false;
    }
    inputs.console = plan.kind.console;
    inputs.run_arguments = options.run_args;
    return true;
}

// The plan of a folder: its records gathered and checked, with --run the runner's added.
bool plan_from_folder(const Options& options, BuildSettings& settings, BuildPlan& plan,
                      std::string& error) {
    if (options.run && !prepare_run(options, settings.sdk, plan.run, error)) {
        return false;
    }
    if (!gather_folder(utf8_path(options.positional[0]), options.main_library,
                       options.run ? &plan.run : nullptr, settings.output, OutputKind::executable,
                       options.quiet, plan.records, plan.left_out_line, error)) {
        return false;
    }
    if (options.run) {
        plan.kind = launcher_kind(options, *options.run, plan.run.subsystem);
        settings.inputs.console = plan.kind.console;
    }
    return true;
}

// The write: the payload packed into a temporary of its own (or the ready one taken as it is),
// the launcher written around it into the output's temporary, and that put in place.
bool write_build(const Options& options, BuildSettings& settings, const BuildPlan& plan,
                 BuildSizes& sizes, std::string& error) {
    OutputFile executable;
    OutputFile packed;
    if (!executable.create(settings.output, error)) {
        return false;
    }
    if (options.payload) {
        std::error_code code;
        sizes.payload_bytes = fs::file_size(settings.inputs.payload, code);
    } else {
        if (!packed.create(settings.output, error) ||
            !write_records(plan.records, settings.packing, packed.temporary(), sizes.input_bytes,
                           sizes.payload_bytes, error)) {
            return false;
        }
        settings.inputs.payload = packed.temporary();
    }
    return write_launcher(settings.sdk, settings.inputs, executable.temporary(), sizes.payload_id,
                          error) &&
           executable.commit(error);
}

// The report: a summary line of what the executable holds and how long it took, and one of
// where it unpacks to.
void report_build(const Options& options, const BuildSettings& settings, const BuildPlan& plan,
                  const BuildSizes& sizes, std::chrono::steady_clock::time_point started) {
    std::string contents;
    if (options.payload) {
        contents = "payload of " + megabytes(sizes.payload_bytes);
        if (plan.payload_run.packed_with_run) {
            contents +=
                std::string(options.run_args ? " with new --run-args" : "") + "; " + plan.kind.text;
        }
    } else {
        const PackedCounts counts =
            packed_counts(plan.records, options.run.has_value(), sizes.input_bytes);
        contents = packed_text(counts, sizes.payload_bytes);
        if (options.run) {
            contents += "; " + plan.kind.text;
        }
    }
    std::printf("bruvik-onefile: wrote %s (%s, in %s)\n", options.output.c_str(), contents.c_str(),
                seconds_since(started).c_str());
    const LauncherInputs& inputs = settings.inputs;
    const TemplateValues values{inputs.company, inputs.product, inputs.version};
    std::printf("bruvik-onefile: %s\n",
                unpack_text(inputs.target_template, values, sizes.payload_id).c_str());
    std::fputs(plan.left_out_line.c_str(), stdout);
}

// An output that Windows would not start by its name: written all the same, so that a script
// that renames it afterwards keeps working.
void warn_of_extension(const Options& options, const LauncherInputs& inputs) {
    if (!options.quiet && !has_extension(inputs.file_name, ".exe")) {
        std::fprintf(stderr,
                     "bruvik-onefile: warning: -o %s does not end in .exe, which Windows needs to "
                     "start it; written as named\n",
                     options.output.c_str());
    }
}

} // namespace

int build_command(const Options& options) {
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    BuildSettings settings;
    BuildPlan plan;
    BuildSizes sizes;
    if (!check_build(options, settings, error) ||
        !(options.payload ? plan_from_payload(options, settings, plan, error)
                          : plan_from_folder(options, settings, plan, error)) ||
        !write_build(options, settings, plan, sizes, error)) {
        return refuse(error);
    }
    // After the build, so that a refusal stays the one line of its output.
    warn_of_extension(options, settings.inputs);
    if (!options.quiet) {
        report_build(options, settings, plan, sizes, started);
    }
    return 0;
}
