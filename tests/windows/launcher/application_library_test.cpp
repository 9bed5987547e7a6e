/*
 * Runs run_application in a separate process for each check, because it loads a DLL into its
 * process and the tests judge the exit code and both output streams. A test lays out an
 * Application directory, copies in the DLLs that its case needs and starts a scenario, which is
 * this same executable called with --scenario, a name and arguments. The scenario hands those
 * arguments to run_application, passes the outcome to report_failure and returns the exit code it
 * was given. The test then compares the results with the exact expected text.
 */
#include "launcher/application_library.h"

#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/report_failure.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

// Adds quotes but escapes nothing, so the text must hold no quote and must not end in a backslash,
// which would escape the closing quote.
std::wstring in_quotes(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

// The DLLs stay out of the executable's own folder, which the standard Windows DLL search
// includes; a dependency lying there could hide a failed lookup.
std::wstring library_directory() {
    return test_binary_directory() + L"\\runner_libraries";
}

// TRUE makes the copy fail if the file already exists. A failed ASSERT leaves only this function,
// so the calling test still goes on.
void copy_library(const wchar_t* name, const std::wstring& directory) {
    ASSERT_TRUE(CopyFileW((library_directory() + L"\\" + name).c_str(),
                          (directory + L"\\" + name).c_str(), TRUE))
        << narrow(name);
}

// For code 126 this gives "Error, load DLL. ([Error 126] ...)", with the system's own text for the
// code in place of the dots.
std::string load_error(DWORD code) {
    return "Error, load DLL. ([Error " + std::to_string(code) + "] " + system_error_text(code) +
           ")\r\n";
}

// A target directory with the application library in its subdirectory "lib".
struct Application {
    // Members are initialized in the order of declaration, so target must stay before lib, and lib
    // before library.
    ScratchDirectory target;
    std::wstring lib = target.path() + L"\\lib";
    // Only a path: the file is there once a test has copied it.
    std::wstring library = lib + L"\\runner_app.dll";

    Application() { CreateDirectoryW(lib.c_str(), nullptr); }

    // The scenario reads the target directory as argument 0 and the library as argument 1. The
    // library path is a parameter so that a test can name a missing or broken file; extra is
    // appended as it stands, so the caller quotes it.
    ProcessResult run(const std::wstring& library_path, const std::wstring& extra = L"",
                      const ProcessOptions& options = {}) const {
        std::wstring arguments = in_quotes(target.path()) + L" " + in_quotes(library_path);
        if (!extra.empty()) {
            arguments += L" " + extra;
        }
        return run_scenario("run_library", options, arguments);
    }
};

} // namespace

// Runs the library at argument 1 as the child role does, with argument 0 as the target
// directory.
SCENARIO(run_library) {
    int exit_code = 0;
    UniqueModule library;
    report_failure(run_application(scenario_argument(0), scenario_argument(1), library, exit_code));
    library.release(); // loaded until the process ends, as the launcher leaves it
    return exit_code;
}

TEST(RunApplication, PassesArgumentsAndLibraryPathToRunCode) {
    Application app;
    copy_library(L"runner_app.dll", app.lib);
    copy_library(L"runner_dependency.dll", app.lib);
    const std::wstring unusual = L"with blank \u00e9\u4e2d";
    // The blank shows that the argument stays in one piece, the other two characters that text
    // outside ASCII survives.
    const ProcessResult result = app.run(app.library, in_quotes(unusual));
    EXPECT_EQ(result.exit_code, 0u) << result.standard_error;
    wchar_t own[MAX_PATH * 4];
    const std::wstring executable(own, GetModuleFileNameW(nullptr, own, MAX_PATH * 4));
    // The library sees the whole argument list of the process: executable, --scenario, scenario
    // name, target directory, library path and the extra argument make six.
    EXPECT_EQ(result.standard_output, "dependency 42\r\n"
                                      "argc 6\r\n"
                                      "argv " +
                                          narrow(executable) +
                                          "\r\n"
                                          "argv --scenario\r\n"
                                          "argv run_library\r\n"
                                          "argv " +
                                          narrow(app.target.path()) +
                                          "\r\n"
                                          "argv " +
                                          narrow(app.library) +
                                          "\r\n"
                                          "argv " +
                                          narrow(unusual) +
                                          "\r\n"
                                          "library " +
                                          narrow(app.library) + "\r\n");
    EXPECT_EQ(result.standard_error, "");
}

TEST(RunApplication, RunCodeResultIsTheWholeExitCode) {
    Application app;
    copy_library(L"runner_app.dll", app.lib);
    copy_library(L"runner_dependency.dll", app.lib);
    // 0x100 would turn into 0 if only the low byte were kept, and the last two have the top bit
    // set, so they are negative while held in an int.
    for (const DWORD code : {0x0u, 0x1u, 0x7Fu, 0x100u, 0xC0000005u, 0xFFFFFFFFu}) {
        ProcessOptions options;
        wchar_t hex[16];
        // Hex digits without a prefix: 0x100 is handed over as "100".
        std::swprintf(hex, 16, L"%lX", code);
        options.environment.push_back({L"RUNNER_TEST_RESULT", std::wstring(hex)});
        EXPECT_EQ(app.run(app.library, L"", options).exit_code, code) << std::hex << code;
    }
}

TEST(RunApplication, DependencyIsFoundBesideTheLibraryOrInTheTargetDirectoryOnly) {
    struct Case {
        const char* where;
        bool beside;
        bool in_target;
        DWORD error;
    };
    const Case cases[] = {
        {"beside the library", true, false, 0},
        {"in the target directory", false, true, 0},
        {"nowhere", false, false, ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // A fresh directory for each case, so that no dependency copied for an earlier one can be
        // found.
        Application app;
        // The library itself is present in all three cases. Windows reports ERROR_MOD_NOT_FOUND
        // for a missing dependency too, so the last case is about runner_dependency.dll.
        copy_library(L"runner_app.dll", app.lib);
        if (c.beside) {
            copy_library(L"runner_dependency.dll", app.lib);
        }
        if (c.in_target) {
            copy_library(L"runner_dependency.dll", app.target.path());
        }
        const ProcessResult result = app.run(app.library);
        if (c.error == 0) {
            EXPECT_EQ(result.exit_code, 0u) << c.where << ": " << result.standard_error;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test; the lines after it hold paths and are left alone.
            EXPECT_EQ(result.standard_output.rfind("dependency 42\r\n", 0), 0u) << c.where;
        } else {
            EXPECT_EQ(result.exit_code, 2u) << c.where;
            EXPECT_EQ(result.standard_output, "") << c.where;
            EXPECT_EQ(result.standard_error, load_error(c.error)) << c.where;
        }
    }
}

TEST(RunApplication, MissingOrBrokenLibraryIsALoadError) {
    Application app;
    const std::wstring broken = app.lib + L"\\broken.dll";
    // Plain text has no executable header, so the file is found but refused with another code than
    // a missing one.
    write_file(broken, "this is not a library");
    struct Case {
        std::wstring path;
        DWORD error;
    };
    const Case cases[] = {
        {app.lib + L"\\missing.dll", ERROR_MOD_NOT_FOUND},
        {broken, ERROR_BAD_EXE_FORMAT},
    };
    for (const Case& c : cases) {
        const ProcessResult result = app.run(c.path);
        EXPECT_EQ(result.exit_code, 2u) << narrow(c.path);
        EXPECT_EQ(result.standard_output, "") << narrow(c.path);
        EXPECT_EQ(result.standard_error, load_error(c.error)) << narrow(c.path);
    }
}

// LoadLibraryExW failing with the code of argument 2, as a policy that keeps programs from
// running in a folder makes it fail.
DWORD blocked_code = 0;

// The signature is fixed by LoadLibraryExW, so the code to fail with has to come from a global.
HMODULE WINAPI blocked_load(const wchar_t*, HANDLE, DWORD) {
    SetLastError(blocked_code);
    return nullptr;
}

SCENARIO(run_library_blocked) {
    // Stored before run_application makes its load, which is when blocked_load reads it.
    blocked_code = std::wcstoul(scenario_argument(2), nullptr, 10);
    ImportHook hook("kernel32.dll", "LoadLibraryExW", reinterpret_cast<void*>(&blocked_load));
    int exit_code = 0;
    UniqueModule library;
    // The load cannot succeed here, so there is no module to release as in run_library.
    report_failure(run_application(scenario_argument(0), scenario_argument(1), library, exit_code));
    return exit_code;
}

// A library that a policy keeps from loading (Software Restriction Policies and AppLocker give
// 1260, App Control 4551) names its folder and the variable that moves it; what else fails to
// load stays a load error.
TEST(RunApplication, LibraryBlockedByAPolicyNamesTheFolderAndTheWayAround) {
    // No DLL is copied in: blocked_load fails without looking at the path.
    Application app;
    for (const DWORD code : {DWORD{1260}, DWORD{4551}}) {
        SCOPED_TRACE(code);
        const ProcessResult result =
            run_scenario("run_library_blocked", {},
                         in_quotes(app.target.path()) + L" " + in_quotes(app.library) + L" " +
                             std::to_wstring(code));
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.standard_output, "");
        // The folder named is the target directory, not the lib folder below it that the library
        // path points to.
        EXPECT_EQ(result.standard_error,
                  "Error, couldn't run programs in folder '" + narrow(app.target.path()) +
                      "'. ([Error " + std::to_string(code) + "] " + system_error_text(code) +
                      ") Set BRUVIK_ONEFILE_ROOT to a folder where programs may run.\r\n");
    }
}

TEST(RunApplication, LibraryWithoutRunCodeIsReportedOnStandardOutput) {
    Application app;
    copy_library(L"runner_no_entry.dll", app.lib);
    const ProcessResult result = app.run(app.lib + L"\\runner_no_entry.dll");
    EXPECT_EQ(result.exit_code, 2u);
    // This DLL loads, so the failure comes after the load: the message goes to standard output and
    // has no system error code, while the exit code is 2 as for a load error.
    EXPECT_EQ(result.standard_output, "Error, DLL entry point not found.\r\n");
    EXPECT_EQ(result.standard_error, "");
}
