#pragma once
// A command's options as the command line gave them, before any of them is checked.

#include <optional>
#include <string>
#include <vector>

// Exit codes: 0 done; 1 the input was refused or the build failed (one line on stderr);
// 2 the command line itself is wrong (unknown command or option, a missing value).
constexpr int exit_refused = 1;
constexpr int exit_usage = 2;

struct Options {
    std::vector<std::string> positional;
    std::string output;
    std::optional<std::string> main_library;
    std::optional<std::string> payload;
    std::optional<std::string> company;
    std::optional<std::string> product;
    std::optional<std::string> version;
    std::optional<std::string> description;
    std::optional<std::string> icon;
    std::optional<std::string> level;
    std::optional<std::string> threads;
    std::optional<std::string> sdk;
    std::optional<std::string> run;
    std::optional<std::string> run_args;
    std::optional<std::string> target_dir;
    std::vector<std::string> environment; // --env NAME=VALUE, in the order given
    bool cache = false;
    bool console = false;
    bool gui = false;
    bool no_checksum = false;
    bool single_frame = false;
    bool help = false;
    bool quiet = false; // --quiet: errors only
};
