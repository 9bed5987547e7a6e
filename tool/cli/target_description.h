#pragma once
// Where an executable unpacks to, in words for its summary and for `info`: per-run or cached,
// and its target template as a user finds that directory on a typical machine.

#include "tool/target_template.h"

#include <string>

// Whether the template names a per-run value ({PID}, {TIME_US}, {RANDOM}, {TIME}); else it is
// a cache. An empty template is the default, which is per-run.
bool template_is_per_run(const std::string& template_text);

// The template with the folders of the system in the form that a Command Prompt and Explorer
// expand (%TEMP%, %USERPROFILE%, %LOCALAPPDATA%), the build-time values and the payload's
// identity filled in, and what only a start knows ({PROGRAM...}, the per-run values) as
// variables in capitals. An empty template is the default one.
std::string typical_directory(const std::string& template_text, const TemplateValues& values,
                              const std::string& payload_id);

// "per-run: every start unpacks into a new DIRECTORY and removes it at its end", or "cached:
// the first start unpacks into DIRECTORY, later starts run from it".
std::string unpack_text(const std::string& template_text, const TemplateValues& values,
                        const std::string& payload_id);
