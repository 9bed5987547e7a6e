#pragma once
// --env NAME=VALUE of build: the variables that the launcher sets for the application in every
// role that runs it (tool/pe/launcher_image.h writes them into their own section).

#include <string>
#include <vector>

// Each entry NAME=VALUE: valid UTF-8, a name that is not empty and not one of the launcher's
// own (BRUVIK_..., in any case), a value whose every {NAME} is {RUN_DIR} or a variable of the
// target template and that fits a variable's value. False with a one-line message naming the
// first entry that fails.
bool check_environment(const std::vector<std::string>& entries, std::string& error);
