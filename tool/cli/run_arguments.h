#pragma once
// The --run-args text, checked at build time for the mistakes that would otherwise show only
// when the program starts. The runner replaces every {RUN_DIR} by the run directory and passes
// everything else as it is (runner/program_command_line.h), so the tool refuses:
//   - a {RUN_DIR} outside double quotes: the run directory's path may hold a blank, which would
//     cut the argument in two (a backslash before a quote escapes it, as programs read it), and
//     one after a quote that is never closed ("{RUN_DIR}\" escapes its own closing quote);
//   - a {NAME} of capital letters, digits and '_' (a letter first) other than {RUN_DIR}, and
//     {RUN_DIR} in another case: a misspelt variable that the program would get literally.
//     Every other brace is literal: "{ $x }", "{0}", "{name}", "{}".
//   - a path after "{RUN_DIR}\" (or "/") that names neither a file nor a folder of the payload.

#include <string>
#include <vector>

// The references in text: the quotes around {RUN_DIR} and the names in braces. False with a
// one-line message in error.
bool check_run_argument_references(const std::string& text, std::string& error);

// The paths after "{RUN_DIR}\" in text against names, the payload's record names (backslashes
// between components), compared by the one names rule (common/payload_names.h). A path runs to
// the closing quote, a ';', a '{' or a wildcard; when it names nothing whole, the part before
// one of its blanks may (the rest being further arguments inside the quotes). where says what
// the names are of, for the message ("app", "--payload app.zeq"). False with a one-line message.
bool check_run_directory_paths(const std::string& text, const std::vector<std::u16string>& names,
                               const std::string& where, std::string& error);
