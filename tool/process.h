#pragma once
// Running the cross toolchain's programs from the build tool.

#include <filesystem>
#include <string>
#include <vector>

// The program's full path when name is a path to an existing file or is found in PATH; empty
// otherwise.
std::filesystem::path find_program(const std::string& name);

// Runs arguments[0] (a path or a name found in PATH) in directory (the tool's own when empty)
// with the tool's own standard streams and waits for it. Returns its exit status, or -1 when it
// could not be started or did not exit normally.
int run_program(const std::vector<std::string>& arguments,
                const std::filesystem::path& directory = {});

// The path of the running build tool itself, or empty when the system cannot tell.
std::filesystem::path own_executable_path();
