/*
 * Lets one test executable act both as the GoogleTest runner and as the child process that a test
 * starts. ScenarioRegistration objects fill a map by name before main runs. run_scenario starts
 * the same executable again with --scenario and a name, and main in that child looks the name up,
 * runs the function and returns its result as the exit code.
 */
#include "tests/windows/support/scenario.h"

#include "platform/process_start.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace {

// A static inside the function is built on first use, so registrations in other source files can
// reach the map in whatever order their static objects are initialized.
std::map<std::string, ScenarioFunction>& scenarios() {
    static std::map<std::string, ScenarioFunction> all;
    return all;
}

int argument_count = 0;
wchar_t** arguments = nullptr;
int first_scenario_argument = 0;

std::wstring own_path() {
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return std::wstring(path, length);
}

} // namespace

ScenarioRegistration::ScenarioRegistration(const char* name, ScenarioFunction function) {
    // A second registration under the same name replaces the first.
    scenarios()[name] = function;
}

std::wstring quoted_own_path() {
    return L"\"" + own_path() + L"\"";
}

ProcessResult run_scenario(const char* name, const ProcessOptions& options,
                           const std::wstring& extra_arguments) {
    std::wstring line = quoted_own_path() + L" --scenario " + widen(name);
    if (!extra_arguments.empty()) {
        line += L" " + extra_arguments;
    }
    return run_process(own_path(), line, options);
}

int scenario_argument_count() {
    return argument_count - first_scenario_argument;
}

// index counts from 0 and must stay below scenario_argument_count().
const wchar_t* scenario_argument(int index) {
    return arguments[first_scenario_argument + index];
}

int main(int argc, char** argv) {
    arguments = CommandLineToArgvW(GetCommandLineW(), &argument_count);
    if (argc >= 3 && std::strcmp(argv[1], "--scenario") == 0) {
        const auto found = scenarios().find(argv[2]);
        if (found == scenarios().end()) {
            std::fprintf(stderr, "no scenario %s\n", argv[2]);
            return 125;
        }
        // The executable, --scenario and the name take places 0 to 2. With two extra words
        // argument_count is 5, so scenario_argument_count() gives 2.
        first_scenario_argument = 3;
        const int result = found->second();
        std::fflush(stdout);
        std::fflush(stderr);
        return result;
    }
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // A count that rises from run to run is Wine's start failure getting more frequent, which
    // the retries would otherwise hide; scripts/test adds these lines up.
    if (const long retried = process_start_retries(); retried != 0) {
        std::fprintf(stderr, "process starts retried after ERROR_INTERNAL_ERROR: %ld\n", retried);
    }
    return result;
}
