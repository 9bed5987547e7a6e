#pragma once
// The tool's commands, given options whose shape the command line has already checked (the
// values are checked here). Each returns the process exit code.

#include "tool/cli/options.h"

#include <string>

// build APP_DIR -o APP.exe, or build --payload PAYLOAD -o APP.exe.
int build_command(const Options& options);

// pack APP_DIR -o PAYLOAD.
int pack_command(const Options& options);

// list PAYLOAD|APP.exe.
int list_command(const std::string& path);

// verify PAYLOAD|APP.exe: a one-line verdict, exit code 1 on damage.
int verify_command(const std::string& path);

// info PAYLOAD|APP.exe: what an executable or a payload carries and where it unpacks to.
int info_command(const std::string& path);

// extract PAYLOAD|APP.exe -o DIR: the files of the payload written into the new folder DIR.
int extract_command(const Options& options);
