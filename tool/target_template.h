#pragma once
// The target template that a launcher expands into the directory it runs from, as build
// --target-dir and --cache give it: checked here, at build time, so that a launcher never
// carries one that cannot work.

#include <string>

// What the launcher uses when the executable names no template.
constexpr char default_target_template[] = "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

// The build-time values that a template may name, as they go into the executable.
struct TemplateValues {
    std::string company;
    std::string product;
    std::string version;
};

// What --cache stands for: a folder per product below the user's local application data, one
// directory in it per payload.
std::string cache_target_template(const TemplateValues& values);

// Checks template_text: known variables only ({NAME}, any case), balanced braces, a start that
// names an absolute folder ({TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM_DIR}, {PROGRAM},
// {PROGRAM_BASE}, a drive or a share), folder names that Windows can create once the build-time
// values are in, per-run values ({PID}, {TIME_US}, {RANDOM}, {TIME}) in the last name only, and
// a last name with text of its own. per_run tells whether the last name holds a per-run value;
// a template without one is a cache, which needs {PAYLOAD_ID} in its last name. False with a
// one-line message in error.
bool check_target_template(const std::string& template_text, const TemplateValues& values,
                           bool& per_run, std::string& error);
