#pragma once
// A launcher executable written from the SDK's prebuilt launcher without any compiler or
// linker: a copy of it with three sections added (four with run arguments)
// (common/image_sections.h, the .rsrc tree of tool/pe/resource_section.h) and its headers made
// consistent again.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct LauncherInputs {
    std::filesystem::path payload; // the payload file, embedded byte for byte
    std::string company;           // UTF-8
    std::string product;
    std::string version; // A.B.C.D, each 0 to 65535
    std::string description;
    std::string file_name;       // the executable's file name, for the version information
    std::filesystem::path icon;  // empty: the SDK's default icon
    bool console = false;        // the console-subsystem launcher instead of the GUI one
    std::string target_template; // UTF-8, checked (tool/target_template.h); empty: the default
    // UTF-8, valid: --run-args for the runner of a ready payload, in a section of their own.
    std::optional<std::string> run_arguments;
    // UTF-8, checked (tool/cli/environment_option.h): --env NAME=VALUE for the application, in
    // a section of their own when there are any.
    std::vector<std::string> environment;
};

// Writes the launcher executable to output, a file that the caller owns and puts in place
// (tool/cli/output_file.h); on failure it may hold anything. The same inputs and SDK give the same
// bytes. The executable also carries the payload's identity, the first half of its SHA-256 in
// hexadecimal, which identity learns. False with a one-line message on failure.
bool write_launcher(const std::filesystem::path& sdk, const LauncherInputs& inputs,
                    const std::filesystem::path& output, std::string& identity, std::string& error);

// The identity of a payload, the bytes of its file: the first half of its SHA-256 in hexadecimal,
// which {PAYLOAD_ID} stands for.
std::string payload_identity(const std::string& payload);
