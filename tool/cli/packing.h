#pragma once
// What build and pack share: the runner of --run, the launcher's subsystem, the folder's
// records gathered and checked, and the payload written from them.

#include "tool/cli/options.h"
#include "tool/folder/output_overlap.h"
#include "tool/payload/payload_record.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What --run adds to the folder: the program and the SDK's runner library; gather_folder
// learns the program's subsystem.
struct RunProgram {
    std::string program;
    std::string arguments;
    std::filesystem::path runner_library;
    std::uint16_t subsystem = 0;
};

// The runner of --run from the SDK, when options ask for --run. False with a message when the
// SDK has none.
bool prepare_run(const Options& options, const std::filesystem::path& sdk, RunProgram& run,
                 std::string& error);

// The launcher's subsystem and, for the summary, why: --console or --gui, else with --run the
// program's own, else GUI.
struct LauncherKind {
    bool console = false;
    std::string text;
};

LauncherKind launcher_kind(const Options& options, const std::string& program,
                           std::uint16_t subsystem);

// The records of the folder, the output and the tool's temporaries left out (see
// leave_out_output and collect_folder_records), each of a name that Windows can create; with
// run, the runner's records added and the paths of its --run-args checked against them
// (tool/cli/run_arguments.h). Nothing is written. left_out_line: the summary's line on the
// empty folders that the payload leaves out (tool/folder/empty_folders.h), empty for none.
bool gather_folder(const std::filesystem::path& folder,
                   const std::optional<std::string>& main_option, RunProgram* run,
                   const std::filesystem::path& output, OutputKind kind, bool quiet,
                   std::vector<PayloadRecord>& records, std::string& left_out_line,
                   std::string& error);

// How build and pack compress: --level, --threads (-1: one per core), --no-checksum,
// --single-frame and --quiet (no progress line).
struct PackingSettings {
    int level = 19;
    int threads = -1;
    bool checksum = true;
    bool single_frame = false;
    bool quiet = false;
};

// Writes the payload of records to file, a temporary of the caller's.
bool write_records(const std::vector<PayloadRecord>& records, const PackingSettings& settings,
                   const std::filesystem::path& file, std::uint64_t& input_bytes,
                   std::uint64_t& payload_bytes, std::string& error);
