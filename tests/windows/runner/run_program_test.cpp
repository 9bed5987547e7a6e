// Launchers that the build tool made with --run from a folder whose program is an ordinary
// executable (runner_program.cpp as bin\app.exe), run as a user runs them.

#include "tests/windows/support/process.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::wstring>;

// What the program reported.
struct Report {
    Arguments argv;
    std::wstring program;
    std::wstring cwd;
    std::string input;

    // The run directory: the program lies in its folder bin.
    std::wstring run_directory() const {
        const std::wstring bin = program.substr(0, program.find_last_of(L'\\'));
        return bin.substr(0, bin.find_last_of(L'\\'));
    }
};

Report parse_report(const std::string& output) {
    Report report;
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\n', start);
        end = end == std::string::npos ? output.size() : end;
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("argv[", 0) == 0) {
            const std::string units = line.substr(line.find('=') + 1);
            std::wstring argument;
            for (std::size_t i = 0; i + 4 <= units.size(); i += 4) {
                argument.push_back(
                    static_cast<wchar_t>(std::stoul(units.substr(i, 4), nullptr, 16)));
            }
            report.argv.push_back(argument);
        } else if (line.rfind("program=", 0) == 0) {
            report.program = widen(line.substr(8));
        } else if (line.rfind("cwd=", 0) == 0) {
            report.cwd = widen(line.substr(4));
        } else if (line.rfind("input=", 0) == 0) {
            report.input = line.substr(6);
        }
    }
    return report;
}

// Runs a launcher with arguments after its path, quoted as a user would.
ProcessResult run_launcher(const wchar_t* name, const Arguments& arguments,
                           const ProcessOptions& options) {
    std::wstring line = quote_argument(launcher_path(name));
    for (const std::wstring& argument : arguments) {
        line += L" " + quote_argument(argument);
    }
    return run_process(launcher_path(name), line, options);
}

// The program ran from a fresh run directory in place's temporary directory, in place's current
// directory, and nothing of the run is left.
void expect_clean_run(const RunPlace& place, const Report& report) {
    const std::wstring run_directory = report.run_directory();
    EXPECT_EQ(run_directory.rfind(place.temp() + L"\\onefile_", 0), 0u) << narrow(run_directory);
    EXPECT_EQ(report.program, run_directory + L"\\bin\\app.exe");
    EXPECT_EQ(report.cwd, place.current());
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}

const Arguments awkward_arguments = {L"plain",
                                     L"two words",
                                     L"",
                                     L"tab\there",
                                     L"quote\"inside",
                                     L"\"",
                                     L"trailing\\",
                                     L"\\\"",
                                     L"C:\\Program Files\\App\\",
                                     L"--key=a b",
                                     L"\u00fcn\u00ef\u20ac\U0001D11E",
                                     L"   ",
                                     L""};

} // namespace

TEST(RunProgram, TheProgramGetsTheArgumentsAndItsExitCodeComesBackWhole) {
    RunPlace place;
    const ProcessResult result = run_launcher(L"run_app", awkward_arguments, place.options());
    EXPECT_EQ(result.exit_code, 0x80000005u) << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    const Report report = parse_report(result.standard_output);
    ASSERT_FALSE(report.argv.empty()) << result.standard_output;
    EXPECT_EQ(report.argv[0], report.program);
    EXPECT_EQ(Arguments(report.argv.begin() + 1, report.argv.end()), awkward_arguments);
    expect_clean_run(place, report);
}

TEST(RunProgram, RunArgsComeBeforeTheUsersArguments) {
    RunPlace place;
    const ProcessResult result =
        run_launcher(L"run_app_args", {L"user's one", L"x\"y", L""}, place.options());
    EXPECT_EQ(result.exit_code, 0x80000005u) << result.standard_error;
    const Report report = parse_report(result.standard_output);
    // Built with --run-args '--first "two words" tail\"q'.
    EXPECT_EQ(report.argv, (Arguments{report.program, L"--first", L"two words", L"tail\"q",
                                      L"user's one", L"x\"y", L""}));
    expect_clean_run(place, report);
}

TEST(RunProgram, ExitCodesPassThroughWithAll32Bits) {
    for (const DWORD code : {0x0u, 0x1u, 0x2u, 0x80000005u, 0xC0000005u, 0xFFFFFFFFu}) {
        wchar_t text[16];
        std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(code));
        SCOPED_TRACE(narrow(text));
        RunPlace place;
        const ProcessResult result = run_launcher(L"run_app", {L"exit", text}, place.options());
        EXPECT_EQ(result.exit_code, code) << result.standard_error;
        expect_clean_run(place, parse_report(result.standard_output));
    }
}

TEST(RunProgram, StandardHandlesReachTheProgramInBothVariants) {
    for (const wchar_t* name : {L"run_app", L"run_app_console"}) {
        SCOPED_TRACE(narrow(name));
        RunPlace place;
        ProcessOptions options = place.options();
        options.standard_input = "through the pipe";
        const ProcessResult result = run_launcher(name, {L"input"}, options);
        EXPECT_EQ(result.exit_code, 0x80000005u) << result.standard_error;
        EXPECT_EQ(result.standard_error, "to standard error\r\n");
        const Report report = parse_report(result.standard_output);
        EXPECT_EQ(report.input, "through the pipe");
        expect_clean_run(place, report);
    }
}

TEST(RunProgram, AProgramThatCannotStartIsReportedAndTheRunDirectoryGoes) {
    RunPlace place;
    const ProcessResult result = run_launcher(L"run_not_a_program", {L"x"}, place.options());
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.standard_output, "");
    const std::string prefix =
        "Error, couldn't launch program '" + narrow(place.temp()) + "\\onefile_";
    const std::string suffix =
        "\\data\\notes.txt' ([Error 193] " + system_error_text(193) + ")\r\n";
    const std::string& error = result.standard_error;
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_TRUE(error.size() > suffix.size() &&
                error.compare(error.size() - suffix.size(), suffix.size(), suffix) == 0)
        << error;
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}

// The run directory that the program wrote into ready, or empty while there is none.
std::wstring read_ready_file(const std::wstring& ready) {
    const std::string bytes = path_exists(ready) ? read_file(ready) : std::string();
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
}

// Ctrl+C to the console variant while its program runs. The program takes 3 s over it: the
// runner waits for it rather than end at once, so the launcher removes the run directory only
// after the program has ended, and while it ended its files were still there.
SCENARIO(interrupt_program) {
    const std::wstring ready = scenario_argument(0);
    const std::wstring program = launcher_path(L"run_app_console");
    std::wstring bin;
    const int failed_step = interrupt_from_own_console(
        program, quote_argument(program) + L" interrupt " + quote_argument(ready), [&] {
            bin = read_ready_file(ready);
            return !bin.empty();
        });
    if (failed_step != 0) {
        return failed_step;
    }
    const std::string done = path_exists(ready + L".done") ? read_file(ready + L".done") : "";
    if (done != "kept") {
        return 25;
    }
    return path_exists(bin.substr(0, bin.find_last_of(L'\\'))) ? 26 : 0;
}

TEST(RunProgram, ConsoleInterruptLetsTheProgramEndBeforeTheRunDirectoryGoes) {
    RunPlace place;
    const std::wstring ready = place.aside(L"ready.txt");
    ProcessOptions options = place.options();
    const ProcessResult result = run_scenario("interrupt_program", options, quote_argument(ready));
    EXPECT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}
