#pragma once
// build --run PROGRAM: a folder whose program is an ordinary executable. The payload's main
// library is then the SDK's runner library, which starts the program, followed by the records
// of the folder and the runner's settings (common/run_program_records.h).

#include "tool/payload/payload_record.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Puts the runner library (the file runner_library) before records, the folder's files, and the
// settings record among the files at the top level, in the place of its name. program is the
// program's name relative to the folder ('/' between components); run_arguments the --run-args
// text, UTF-8. False with a one-line message, records unchanged, when the folder holds a file at
// its top level that has one of the two records' names in any case (folder names the folder in
// the message), the program is not among records, or run_arguments is not valid UTF-8.
bool add_runner_records(const std::filesystem::path& runner_library, const std::string& program,
                        const std::string& run_arguments, const std::string& folder,
                        std::vector<PayloadRecord>& records, std::string& error);

// Whether name is one of the two records that add_runner_records adds (a user's file of such a
// name is refused).
bool is_runner_record(const std::u16string& name);

// What a ready payload says of --run: whether it was packed with it (its first record is the
// runner library and its settings record is there), the program's name (UTF-8, backslashes),
// its packed --run-args text (UTF-8) and the start of the program's contents, enough for its
// headers; and the names of all its records.
struct PayloadRun {
    bool packed_with_run = false;
    std::string program;
    std::string arguments;
    std::string program_start;
    std::vector<std::u16string> names;
};

// Decodes payload (which has passed the checks of --payload) for its PayloadRun. False with a
// one-line message when the settings record is not of its form or names no record of the
// payload.
bool read_payload_run(std::string_view payload, PayloadRun& run, std::string& error);
