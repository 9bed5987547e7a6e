#pragma once
// Expansion of path templates: literal text with {NAME} references to values of the running
// system (TEMP, HOME, PID, TIME_US, RANDOM, ...) and to the build's (COMPANY, PAYLOAD_ID, ...).
// Names are compared without regard to ASCII case. The build-time strings come from the
// executable's strings section (platform/build_strings.h).

#include "platform/launch_error.h"

#include <cstddef>

// Expands template_text into output: capacity units (at least 1), the NUL included, so at most
// capacity - 1 units of text. Returns template_unexpandable, naming template_text, when a name is
// unknown, literal text finds no room or HOME or CACHE_DIR is unavailable; capacity when a value
// finds no room; run_identity_malformed when BRUVIK_ONEFILE_PARENT is not decimal digits. After
// a failure the output holds the text expanded before, NUL terminated. Generating TIME_US,
// RANDOM or TIME exports it (BRUVIK_ONEFILE_TIME_US, _RANDOM, _START), so that every later
// expansion, here or in a child process, inserts the same text.
LaunchError expand_template_path(wchar_t* output, const wchar_t* template_text,
                                 std::size_t capacity);
