/*
 * Packs a folder into a payload file. The options are checked first, then the --run program is
 * prepared, the folder's records are gathered, and the payload is written to a temporary that is
 * renamed onto the output. The fallible steps share one error string, which refuse reports as the
 * command's result.
 */
#include "tool/cli/commands.h"

#include "tool/cli/command_output.h"
#include "tool/cli/option_checks.h"
#include "tool/cli/output_file.h"
#include "tool/cli/packing.h"
#include "tool/pe/sdk.h"
#include "tool/text_conversion.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace fs = std::filesystem;

int pack_command(const Options& options) {
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    PackingSettings packing;
    packing.checksum = !options.no_checksum;
    packing.single_frame = options.single_frame;
    packing.quiet = options.quiet;
    if (!parse_level(options.level, packing.level, error) ||
        !parse_threads(options.threads, packing.threads, error) ||
        (options.run_args && !check_run_arguments(*options.run_args, error))) {
        return refuse(error);
    }
    RunProgram run;
    // The SDK is looked up only for --run, which needs its runner library; a plain pack works
    // without one.
    if (options.run) {
        fs::path sdk;
        if (!find_sdk(options.sdk.value_or(""), sdk, error) ||
            !prepare_run(options, sdk, run, error)) {
            return refuse(error);
        }
    }
    const fs::path output = utf8_path(options.output);
    std::vector<PayloadRecord> records;
    std::string left_out_line;
    OutputFile file;
    std::uint64_t input_bytes = 0;
    std::uint64_t payload_bytes = 0;
    // The order matters, as || stops at the first failure: the temporary is created only after the
    // folder has been gathered and checked, and commit runs only once the payload is written. On a
    // refusal the destructor of file removes an uncommitted temporary.
    if (!gather_folder(utf8_path(options.positional[0]), options.main_library,
                       options.run ? &run : nullptr, output, OutputKind::payload, options.quiet,
                       records, left_out_line, error) ||
        !file.create(output, error) ||
        !write_records(records, packing, file.temporary(), input_bytes, payload_bytes, error) ||
        !file.commit(error)) {
        return refuse(error);
    }
    if (!options.quiet) {
        const PackedCounts counts = packed_counts(records, options.run.has_value(), input_bytes);
        std::printf("bruvik-onefile: wrote %s (%s, in %s)\n", options.output.c_str(),
                    packed_text(counts, payload_bytes).c_str(), seconds_since(started).c_str());
        std::fputs(left_out_line.c_str(), stdout);
    }
    return 0;
}
