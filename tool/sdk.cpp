/*
 * Builds a launcher executable by driving a cross compiler and a resource compiler over files from
 * the SDK. find_sdk and find_toolchain settle the inputs, and link_launcher does the build: it
 * fills two templates, copies the resource files, compiles three objects and links them with the
 * SDK's libraries. Its intermediate files live in a WorkDirectory that is removed when the
 * function returns. Each step runs only if the one before it succeeded, and the first failure
 * leaves its message in error.
 */
#include "tool/sdk.h"

#include "tool/process.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// link_launcher relies on these paths below the SDK directory, so a new file used there belongs in
// this list too.
const char* const sdk_files[] = {
    "lib/libbruvik_launcher_core.a", "lib/libzstd.a",
    "lib/launcher_entry.o",          "resources/payload.S.in",
    "resources/build_config.h.in",   "resources/build_strings.c",
    "resources/launcher.rc",         "resources/launcher.manifest",
    "resources/bruvik.ico",
};

// Returns the absent files joined by commas, or an empty string for a complete SDK.
std::string missing_sdk_files(const fs::path& sdk) {
    std::string missing;
    for (const char* file : sdk_files) {
        std::error_code error;
        if (!fs::is_regular_file(sdk / file, error)) {
            missing += missing.empty() ? "" : ", ";
            missing += file;
        }
    }
    return missing;
}

// A variable that is set but empty counts as unset.
std::string environment_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Binary mode keeps the line ends as they are. An empty file is no failure and gives an empty
// text.
bool read_text(const fs::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    text = contents.str();
    return !in.bad();
}

bool write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows up in the stream's state before it is
    // tested.
    out.close();
    return static_cast<bool>(out);
}

// Replaces every @NAME@ of the template; an unknown name means an SDK that does not match this
// tool.
bool fill_template(const std::string& text, const std::map<std::string, std::string>& values,
                   std::string& result, std::string& unknown) {
    // position marks the start of the text not yet copied. Inserted values go straight to the
    // result and are not scanned again, so an @ in a product name or path is harmless to the
    // filling.
    result.clear();
    std::size_t position = 0;
    for (;;) {
        const std::size_t open = text.find('@', position);
        if (open == std::string::npos) {
            result.append(text, position);
            return true;
        }
        const std::size_t close = text.find('@', open + 1);
        // Without a closing @ the name is empty, which makes the opening one plain text.
        const std::string name =
            close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
        const bool is_name =
            !name.empty() &&
            name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
        if (!is_name) {
            result.append(text, position, open + 1 - position);
            // The scan goes on right after this @, not after the closing one, which may itself
            // open a name. In a@b@NAME@ the text between the first two is no name, so a@ is
            // copied, and the second @ then starts NAME.
            position = open + 1;
            continue;
        }
        const auto value = values.find(name);
        if (value == values.end()) {
            unknown = name;
            // The result is only partly filled at this point and must not be used.
            return false;
        }
        result.append(text, position, open - position);
        result += value->second;
        position = close + 1;
    }
}

// Inside an assembler string: the path of the payload file.
std::string escape_assembler_string(const std::string& text) {
    std::string escaped;
    // A backslash or quote in the path would otherwise start an escape or end the string.
    for (char c : text) {
        if (c == '\\' || c == '"') {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    return escaped;
}

// A private directory for the intermediate files of one build, removed with them.
class WorkDirectory {
  public:
    // Tries random names until a directory is really created by this call, so two builds running
    // at once do not share one. path_ is set only then, and the destructor therefore never deletes
    // a directory that was there before.
    bool create(std::string& error) {
        std::error_code code;
        const fs::path base = fs::temp_directory_path(code);
        if (code) {
            error = "no temporary directory: " + code.message();
            return false;
        }
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[64];
            std::snprintf(name, sizeof name, "bruvik-onefile-%08x%08x", random(), random());
            const fs::path candidate = base / name;
            // For a directory that already exists this returns false without an error code, which
            // leads to another attempt. A real error ends the loop below.
            if (fs::create_directory(candidate, code)) {
#ifndef _WIN32
                // Limits the directory to its owner, as the files in it are derived from the
                // user's payload and settings.
                fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, code);
#endif
                path_ = candidate;
                return true;
            }
            if (code) {
                error = "cannot create a directory in " + base.string() + ": " + code.message();
                return false;
            }
        }
        error = "cannot create a directory in " + base.string();
        return false;
    }
    // The error code overload keeps a failed removal from throwing out of a destructor; what could
    // not be deleted stays behind.
    ~WorkDirectory() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    const fs::path& path() const {
        return path_;
    }

  private:
    fs::path path_;
};

// command must hold at least the program. A negative status means that run_program got no exit
// status, and the message then says so instead of giving a number.
bool run_step(const std::vector<std::string>& command, const char* what, std::string& error,
              const fs::path& directory = {}) {
    const int status = run_program(command, directory);
    if (status == 0) {
        return true;
    }
    error = std::string(what) + " failed (" + command[0] +
            (status < 0 ? " could not run)" : " exited with " + std::to_string(status) + ")");
    return false;
}

} // namespace

bool find_sdk(const std::string& sdk_option, fs::path& sdk, std::string& error) {
    std::vector<fs::path> candidates;
    if (!sdk_option.empty()) {
        // The option shuts out the variable, and the variable shuts out the default places, so a
        // mistyped directory is reported and not silently replaced.
        candidates.push_back(sdk_option);
    } else if (const char* variable = std::getenv("BRUVIK_ONEFILE_SDK");
               variable != nullptr && *variable != '\0') {
        candidates.push_back(variable);
    } else {
        const fs::path own = own_executable_path();
        if (!own.empty()) {
            candidates.push_back(own.parent_path().parent_path() / "share" / "bruvik-onefile");
        }
#ifdef BRUVIK_ONEFILE_BUILD_TREE_SDK
        candidates.push_back(BRUVIK_ONEFILE_BUILD_TREE_SDK);
#endif
    }
    std::string looked_in;
    for (const fs::path& candidate : candidates) {
        std::error_code code;
        if (!fs::is_directory(candidate, code)) {
            looked_in += looked_in.empty() ? "" : ", ";
            looked_in += candidate.string();
            continue;
        }
        // The first directory that exists decides the result: it is either complete and taken, or
        // its missing files are reported.
        const std::string missing = missing_sdk_files(candidate);
        if (!missing.empty()) {
            error = "the launcher SDK in " + candidate.string() + " is incomplete (missing " +
                    missing + "); build it with the Windows build (cmake --build --preset windows)";
            return false;
        }
        // An absolute path stays valid for the resource step, which runs in another directory.
        sdk = fs::absolute(candidate, code);
        return true;
    }
    error = "no launcher SDK found (looked in " + looked_in +
            "); build it with the Windows build (cmake --build --preset windows), then name it "
            "with --sdk DIR or BRUVIK_ONEFILE_SDK, or install both builds with cmake --install";
    return false;
}

// Checks that both programs can be found before any build work starts. The names may be paths or
// names in PATH, and toolchain is filled in even when one of them is missing.
bool find_toolchain(Toolchain& toolchain, std::string& error) {
    toolchain.cxx = environment_or("BRUVIK_ONEFILE_CXX", "x86_64-w64-mingw32-g++-posix");
    toolchain.windres = environment_or("BRUVIK_ONEFILE_WINDRES", "x86_64-w64-mingw32-windres");
    if (find_program(toolchain.cxx).empty()) {
        error = "the cross compiler " + toolchain.cxx +
                " is not installed (Debian: apt-get install g++-mingw-w64-x86-64-posix), or set "
                "BRUVIK_ONEFILE_CXX";
        return false;
    }
    if (find_program(toolchain.windres).empty()) {
        error = "the resource compiler " + toolchain.windres +
                " is not installed (Debian: apt-get install binutils-mingw-w64-x86-64), or set "
                "BRUVIK_ONEFILE_WINDRES";
        return false;
    }
    return true;
}

// Makes the text fit inside a quoted string of a generated header. Bytes from 0x80 up pass
// unchanged, so UTF-8 text stays UTF-8.
std::string escape_build_string(const std::string& text) {
    std::string escaped;
    for (unsigned char c : text) {
        // The question mark is escaped because two of them can begin a trigraph in C.
        if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c == 0x7F) {
            char octal[8];
            // Always three digits, the most an octal escape can have, so a digit that follows is
            // not drawn into it: a newline and then 1 give \0121, read as \012 and 1.
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            escaped += octal;
        } else {
            escaped.push_back(static_cast<char>(c));
        }
    }
    return escaped;
}

// Reads the four parts from left to right with position at the next unread character. 1.2.3 fails
// for want of a third dot, and 1.2.3.4.5 fails at the end because text is left over.
bool parse_version(const std::string& version, unsigned (&numbers)[4]) {
    std::size_t position = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= version.size() || version[position] != '.') {
                return false;
            }
            ++position;
        }
        const std::size_t start = position;
        unsigned long value = 0;
        while (position < version.size() && version[position] >= '0' && version[position] <= '9' &&
               position - start < 6) {
            value = value * 10 + static_cast<unsigned>(version[position] - '0');
            ++position;
        }
        // Refuses an empty part, a value out of range, and a part with more than six digits.
        // Leading zeros are accepted within six digits, so 000012 is 12.
        if (position == start || value > 65535 ||
            (position < version.size() && version[position] >= '0' && version[position] <= '9')) {
            return false;
        }
        numbers[part] = static_cast<unsigned>(value);
    }
    return position == version.size();
}

bool link_launcher(const fs::path& sdk, const Toolchain& toolchain, const LauncherInputs& inputs,
                   const fs::path& output, std::string& error) {
    unsigned numbers[4] = {};
    if (!parse_version(inputs.version, numbers)) {
        error = "malformed version '" + inputs.version + "'";
        return false;
    }
    // Lives until the function returns, so the intermediate files are removed on success and
    // failure alike.
    WorkDirectory work;
    if (!work.create(error)) {
        return false;
    }
    const fs::path& dir = work.path();
    const fs::path resources = sdk / "resources";
    std::error_code code;

    std::string text;
    std::string filled;
    // Stays empty unless a template names an unknown value, which is how the messages below tell a
    // mismatched SDK from a failed read or write.
    std::string unknown;
    // The payload's path is made absolute so that it does not depend on where the assembler looks
    // for files.
    const std::map<std::string, std::string> payload_values = {
        {"PAYLOAD_FILE", escape_assembler_string(fs::absolute(inputs.payload, code).string())},
        {"PAYLOAD_SYMBOL", "bruvik_payload"},
    };
    if (!read_text(resources / "payload.S.in", text) ||
        !fill_template(text, payload_values, filled, unknown) ||
        !write_text(dir / "payload.S", filled)) {
        error = unknown.empty() ? "cannot write the payload embedding in " + dir.string()
                                : "the SDK's payload.S.in uses @" + unknown +
                                      "@, which this tool does not know";
        return false;
    }
    const std::string commas = std::to_string(numbers[0]) + "," + std::to_string(numbers[1]) + "," +
                               std::to_string(numbers[2]) + "," + std::to_string(numbers[3]);
    const std::map<std::string, std::string> string_values = {
        {"BUILD_COMPANY", escape_build_string(inputs.company)},
        {"BUILD_PRODUCT", escape_build_string(inputs.product)},
        {"BUILD_VERSION", escape_build_string(inputs.version)},
        {"BUILD_VERSION_COMMAS", commas},
        {"BUILD_DESCRIPTION", escape_build_string(inputs.description)},
        {"BUILD_FILE_NAME", escape_build_string(inputs.file_name)},
    };
    if (!read_text(resources / "build_config.h.in", text) ||
        !fill_template(text, string_values, filled, unknown) ||
        !write_text(dir / "build_config.h", filled)) {
        error = unknown.empty() ? "cannot write the build-time strings in " + dir.string()
                                : "the SDK's build_config.h.in uses @" + unknown +
                                      "@, which this tool does not know";
        return false;
    }
    // windres looks for the files that the script names in its working directory first.
    const fs::path icon = inputs.icon.empty() ? resources / "bruvik.ico" : inputs.icon;
    if (!fs::copy_file(resources / "launcher.rc", dir / "launcher.rc", code) ||
        !fs::copy_file(resources / "launcher.manifest", dir / "launcher.manifest", code) ||
        !fs::copy_file(icon, dir / "launcher.ico", code)) {
        error = "cannot copy the resources into " + dir.string() + ": " + code.message();
        return false;
    }

    // The generated build_config.h is in the work directory, while the source that is compiled
    // next stays in the SDK.
    const std::string include = "-I" + dir.string();
    // -x c makes the C++ driver treat the source as C. The three objects do not depend on each
    // other, but the chain stops at the first failure so that error describes that step.
    if (!run_step({toolchain.cxx, "-x", "c", "-O2", include, "-c",
                   (resources / "build_strings.c").string(), "-o",
                   (dir / "build_strings.o").string()},
                  "compiling the build-time strings", error) ||
        !run_step(
            {toolchain.cxx, "-c", (dir / "payload.S").string(), "-o", (dir / "payload.o").string()},
            "assembling the payload", error) ||
        !run_step({toolchain.windres, "--preprocessor=" + toolchain.cxx, "--preprocessor-arg=-E",
                   "--preprocessor-arg=-xc-header", "--preprocessor-arg=-DRC_INVOKED",
                   "--codepage=65001", "-I", dir.string(), "-i", "launcher.rc", "-O", "coff", "-o",
                   "resources.o"},
                  "compiling the resources", error, dir)) {
        return false;
    }

    const fs::path lib = sdk / "lib";
    // Objects come before the libraries because the linker takes from a static library just what
    // earlier inputs still need. -mwindows selects the GUI subsystem, -municode the wide-character
    // entry point, and -s drops the symbols. The output lies at the caller's path, so it outlasts
    // the work directory.
    return run_step({toolchain.cxx, "-static", "-mwindows", "-municode", "-s", "-o",
                     output.string(), (lib / "launcher_entry.o").string(),
                     (dir / "build_strings.o").string(), (dir / "payload.o").string(),
                     (dir / "resources.o").string(), "-L" + lib.string(), "-lbruvik_launcher_core",
                     "-lzstd", "-lshell32"},
                    "linking the launcher", error);
}
