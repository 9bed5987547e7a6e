/*
 * Locates the launcher SDK for the build tool and parses version numbers. find_sdk takes its
 * candidates from one source, the option, the environment or the default places, and checks each
 * directory against the list of needed files. own_executable_path supplies the starting point for
 * the installed default.
 */
#include "tool/pe/sdk.h"

#include "tool/text_conversion.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

// The runner library is not listed, so an SDK without it still counts as complete here.
const char* const sdk_files[] = {
    sdk_gui_launcher,
    sdk_console_launcher,
    sdk_manifest,
    sdk_default_icon,
};

// A file whose status cannot be read counts as missing, since the error code overload returns
// false instead of throwing.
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

} // namespace

bool find_sdk(const std::string& sdk_option, fs::path& sdk, std::string& error) {
    std::vector<fs::path> candidates;
    if (!sdk_option.empty()) {
        // A directory named by the user is the sole candidate: if it is wrong, the search fails
        // rather than falling back to another SDK.
        candidates.push_back(utf8_path(sdk_option));
    } else if (const std::string variable = environment_utf8("BRUVIK_ONEFILE_SDK");
               !variable.empty()) {
        candidates.push_back(utf8_path(variable));
    } else {
        const fs::path own = own_executable_path();
        if (!own.empty()) {
            // Two steps up from the executable: <prefix>/bin/tool leads to <prefix>/share.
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
        const std::string missing = missing_sdk_files(candidate);
        // An existing but incomplete directory ends the search, while an absent one only moves on
        // to the next candidate.
        if (!missing.empty()) {
            error = "the launcher SDK in " + candidate.string() + " is incomplete (missing " +
                    missing + "); build it with the Windows build (cmake --build --preset windows)";
            return false;
        }
        sdk = fs::absolute(candidate, code);
        return true;
    }
    error = "no launcher SDK found (looked in " + looked_in +
            "); build it with the Windows build (cmake --build --preset windows), then name it "
            "with --sdk DIR or BRUVIK_ONEFILE_SDK, or install both builds with cmake --install";
    return false;
}

// On failure, numbers may already hold the parts read before the bad one.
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
        // At most six digits are read, so value stays below 1000000 and cannot overflow. A seventh
        // digit is caught below, and 70000 fails the range check.
        while (position < version.size() && version[position] >= '0' && version[position] <= '9' &&
               position - start < 6) {
            value = value * 10 + static_cast<unsigned>(version[position] - '0');
            ++position;
        }
        if (position == start || value > 65535 ||
            (position < version.size() && version[position] >= '0' && version[position] <= '9')) {
            return false;
        }
        numbers[part] = static_cast<unsigned>(value);
    }
    return position == version.size();
}

#ifdef _WIN32

fs::path own_executable_path() {
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), 32768);
    // A result as large as the buffer means that the path was cut off.
    if (length == 0 || length >= 32768) {
        return {};
    }
    buffer.resize(length);
    return buffer;
}

#else

fs::path own_executable_path() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

#endif
