/*
 * Settles which file of a folder is the main library or the program to run, and turns a failure
 * into one line of error. Both choosers first check that the folder holds a file, then take the
 * given name through the same path: normalise it, find the file, inspect its image. Each step runs
 * only when the one before it succeeded, so error tells of the first failure. Without a given
 * name, the main library is looked for among the files at the top level. No state is kept between
 * calls.
 */
#include "tool/folder/file_choice.h"

#include "common/payload_format.h"
#include "tool/folder/folder_records.h"
#include "tool/pe/program_image.h"
#include "tool/text_conversion.h"
#include "tool/whole_file.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The name of a file given with option (--main, --run) relative to the folder, with '/' between
// components, checked for the shape a record name must have.
bool normalise_file_name(const std::string& option, const std::string& given, std::string& name,
                         std::string& error) {
    // A drive letter makes a name absolute even without a slash, as in "C:app.dll". The cast is
    // needed because a byte above 127 may be negative as a char, for which isalpha is undefined.
    const bool has_drive =
        given.size() >= 2 && given[1] == ':' && std::isalpha(static_cast<unsigned char>(given[0]));
    if (given.empty()) {
        error = option + ": the name is empty";
        return false;
    }
    if (given[0] == '/' || given[0] == '\\' || has_drive) {
        error = option + " " + given + ": an absolute name; name it relative to APP_DIR";
        return false;
    }
    name.clear();
    std::size_t start = 0;
    // The bound is inclusive: at start == size(), reached for a name that ends in a slash, substr
    // still gives an empty component, and start then becomes size() + 1, which ends the loop.
    // "bin//./app.exe" splits into "bin", "", "." and "app.exe", and name becomes "bin/app.exe".
    while (start <= given.size()) {
        std::size_t end = given.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = given.size();
        }
        const std::string component = given.substr(start, end - start);
        // Refused wherever it stands, even in "a/../b.dll", which would stay inside: components
        // are not resolved against each other here.
        if (component == "..") {
            error = option + " " + given + ": a '..' component leads out of APP_DIR";
            return false;
        }
        if (!component.empty() && component != ".") {
            name += name.empty() ? "" : "/";
            name += component;
        }
        start = end + 1;
    }
    std::u16string units;
    // A name made only of dots and slashes that were dropped above, such as "./", ends here.
    if (name.empty()) {
        error = option + " " + given + ": names no file";
        return false;
    }
    if (!utf8_to_utf16(name, units)) {
        error = option + " " + given + ": not valid UTF-8";
        return false;
    }
    // The limit counts UTF-16 units, not bytes or characters: a character above U+FFFF takes four
    // bytes of UTF-8 but two units.
    if (units.size() > record_name_max_units) {
        error = option + ": the name has " + std::to_string(units.size()) +
                " UTF-16 units; the launcher takes at most " +
                std::to_string(record_name_max_units);
        return false;
    }
    return true;
}

} // namespace

// The length test is strict, so a file called just ".dll" has no extension, and it keeps the
// subtraction below from wrapping. Only the end of name is lowered: "MAIN.DLL" matches ".dll", but
// nothing would match ".DLL".
bool has_extension(const std::string& name, const std::string& extension) {
    if (name.size() <= extension.size()) {
        return false;
    }
    std::string end = name.substr(name.size() - extension.size());
    std::transform(end.begin(), end.end(), end.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return end == extension;
}

namespace {

// The folder exists and holds at least one file.
bool check_folder(const fs::path& folder, std::string& error) {
    std::error_code code;
    if (!fs::is_directory(folder, code)) {
        error = folder.string() + ": no such folder";
        return false;
    }
    bool any_file = false;
    // Returning false at the first regular file ends the walk early, so a large folder is not read
    // to its end. As nothing is visited after that, a true any_file is not overwritten.
    const auto find_a_file = [&any_file](const fs::directory_entry&, const fs::file_status& status,
                                         int) {
        any_file = fs::is_regular_file(status);
        return !any_file;
    };
    // walk_folder also returns true when the visitor stopped it, so false here means a real
    // failure, whose message is already in error.
    if (!walk_folder(folder, find_a_file, error)) {
        return false;
    }
    if (!any_file) {
        error = folder.string() + ": the folder holds no files";
        return false;
    }
    return true;
}

// The file that option names: its normalised name, when it is a file in folder.
bool find_named_file(const fs::path& folder, const std::string& option, const std::string& given,
                     std::string& name, std::string& error) {
    std::error_code code;
    if (!normalise_file_name(option, given, name, error)) {
        return false;
    }
    // With code passed, a path that cannot be examined gives false instead of an exception, and is
    // reported as missing.
    if (!fs::is_regular_file(folder / utf8_path(name), code)) {
        error = option + " " + given + ": no such file in " + folder.string();
        return false;
    }
    return true;
}

// Far more than the headers of any program take; the rest of a large program is not read.
constexpr std::size_t program_headers_bytes = 64 * 1024;

// The main library that --main names: a 64-bit DLL that exports run_code.
bool check_main_library(const fs::path& file, const std::string& given, std::string& error) {
    std::string bytes;
    // The whole file is read, unlike in check_program, because the export table searched below may
    // lie anywhere in it.
    if (!read_file(file, bytes)) {
        error = "--main " + given + ": cannot read the file";
        return false;
    }
    const ImageFacts facts = inspect_image(bytes);
    const std::string wanted = "; --main names a 64-bit DLL that exports run_code";
    switch (facts.kind) {
    case ImageKind::not_an_image:
        error = "--main " + given + ": not a Windows library" + wanted;
        return false;
    case ImageKind::other_machine:
        error = "--main " + given + ": a " + machine_name(facts.machine) + " image" + wanted;
        return false;
    // This mistake has an option that fits, so the message gives it in place of the general text
    // in wanted.
    case ImageKind::program:
        error = "--main " + given + ": a program, not a library; run it with --run " + given;
        return false;
    case ImageKind::library:
        break;
    }
    if (!exports_function(bytes, "run_code")) {
        error = "--main " + given +
                ": the library exports no run_code; export it (extern \"C\" int run_code(int, "
                "wchar_t**, const wchar_t*)), or start a program with --run NAME.exe";
        return false;
    }
    return true;
}

// The program that --run names: a 64-bit Windows program of the console or GUI subsystem.
bool check_program(const fs::path& file, const std::string& given, std::uint16_t& subsystem,
                   std::string& error) {
    std::string bytes;
    if (!read_file_start(file, program_headers_bytes, bytes)) {
        error = "--run " + given + ": cannot read the file";
        return false;
    }
    const ImageFacts facts = inspect_image(bytes);
    const std::string wanted = "; --run names a 64-bit Windows program (.exe) in APP_DIR";
    switch (facts.kind) {
    case ImageKind::not_an_image:
        error = "--run " + given + ": not a Windows program" + wanted;
        return false;
    case ImageKind::other_machine:
        error = "--run " + given + ": a " + machine_name(facts.machine) + " program" + wanted;
        return false;
    case ImageKind::library:
        error = "--run " + given + ": a library (DLL), not a program" + wanted;
        return false;
    case ImageKind::program:
        break;
    }
    if (facts.subsystem != subsystem_windows_console && facts.subsystem != subsystem_windows_gui) {
        error = "--run " + given + ": a program for subsystem " + std::to_string(facts.subsystem) +
                ", neither a console nor a GUI program" + wanted;
        return false;
    }
    // Written only after every check, so a refused program leaves the caller's subsystem as it
    // was.
    subsystem = facts.subsystem;
    return true;
}

} // namespace

bool choose_main_library(const fs::path& folder, const std::optional<std::string>& given,
                         std::string& name, std::string& error) {
    std::error_code code;
    if (!check_folder(folder, error)) {
        return false;
    }
    // A given name is final: when it fails, there is no falling back to main.dll. The left side of
    // && fills name, which the right side then uses to build the path.
    if (given) {
        return find_named_file(folder, "--main", *given, name, error) &&
               check_main_library(folder / utf8_path(name), *given, error);
    }
    // main.dll wins over any number of other libraries, so a folder with main.dll, a.dll and b.dll
    // is not ambiguous.
    if (fs::is_regular_file(folder / "main.dll", code)) {
        name = "main.dll";
        return true;
    }
    std::vector<std::string> libraries;
    std::vector<std::string> programs;
    // Only direct entries are listed, so a library in a subfolder is neither chosen nor counted
    // against the single one at the top.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, code)) {
        std::error_code ignored;
        const std::string file = entry.path().filename().string();
        if (entry.is_regular_file(ignored) && has_extension(file, ".dll")) {
            libraries.push_back(file);
        }
        if (entry.is_regular_file(ignored) && has_extension(file, ".exe")) {
            programs.push_back(file);
        }
    }
    // Directory order is unspecified; sorting makes the program suggested below the same on every
    // run. The libraries need no sorting, as one is used only when it is alone.
    std::sort(programs.begin(), programs.end());
    if (libraries.size() == 1) {
        name = libraries[0];
        return true;
    }
    // Two libraries give "2 .dll files" and no mention of --run; no library but b.exe and a.exe
    // gives "no other .dll" and suggests --run a.exe.
    error =
        folder.string() + ": no main library (no main.dll, and " +
        (libraries.empty() ? std::string("no other .dll")
                           : std::to_string(libraries.size()) + " .dll files") +
        " at the top level); name it with --main" +
        (libraries.empty() && !programs.empty() ? ", or start the program with --run " + programs[0]
                                                : std::string());
    return false;
}

bool choose_program(const fs::path& folder, const std::string& given, std::string& name,
                    std::uint16_t& subsystem, std::string& error) {
    // The order matters: find_named_file sets name, from which the path for check_program is
    // built.
    return check_folder(folder, error) && find_named_file(folder, "--run", given, name, error) &&
           check_program(folder / utf8_path(name), given, subsystem, error);
}
