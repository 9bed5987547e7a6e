// The runner's command line for the program, split back by a real program's runtime.

#include "runner/program_command_line.h"

#include "tests/windows/launcher/child_launch_echo.h"
#include "tests/windows/support/process.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ProgramCommandLine line;

// The line for the echo program with run_arguments and arguments, and what its runtime made of
// it: the elements after argv[0].
Arguments echoed(const std::wstring& run_arguments, const Arguments& arguments,
                 const std::wstring& run_directory = L"C:\\unused") {
    std::vector<const wchar_t*> vector;
    for (const std::wstring& argument : arguments) {
        vector.push_back(argument.c_str());
    }
    build_program_command_line(line, echo_path().c_str(), run_arguments.c_str(),
                               run_directory.c_str(), run_directory.size(),
                               static_cast<int>(vector.size()), vector.data());
    const ProcessResult result = run_process(echo_path(), line.text);
    EXPECT_EQ(result.exit_code, 0u);
    const EchoReport report = parse_echo(result.standard_output);
    EXPECT_EQ(report.command_line, std::wstring(line.text));
    if (report.arguments.empty()) {
        ADD_FAILURE() << "no argv[0]";
        return {};
    }
    EXPECT_EQ(report.arguments[0], echo_path());
    return Arguments(report.arguments.begin() + 1, report.arguments.end());
}

} // namespace

TEST(ProgramCommandLine, EveryArgumentReachesTheProgramUnchanged) {
    const Arguments arguments = {L"plain",
                                 L"two words",
                                 L"",
                                 L"tab\there",
                                 L"line\nfeed",
                                 L"vertical\vtab",
                                 L"quote\"inside",
                                 L"\"",
                                 L"\"\"",
                                 L"trailing\\",
                                 L"two\\\\back\\\\",
                                 L"\\\"",
                                 L"ends in \\",
                                 L"C:\\Program Files\\App\\",
                                 L"a\\\\\\\"b",
                                 L"--key=a b",
                                 L"\u00fcn\u00ef\u20ac\U0001D11E",
                                 L"   ",
                                 L""};
    EXPECT_EQ(echoed(L"", arguments), arguments);
    EXPECT_EQ(echoed(L"", {}), Arguments{});
}

TEST(ProgramCommandLine, RunArgumentsComeFirstAsTheyWereWritten) {
    // Text that is already command line: its quoting is the program's to read.
    const std::wstring run_arguments = L"--first \"two words\"  x\\\"y \"\"";
    EXPECT_EQ(echoed(run_arguments, {L"user's", L"a b"}),
              (Arguments{L"--first", L"two words", L"x\"y", L"", L"user's", L"a b"}));
    EXPECT_EQ(std::wstring(line.text), echo_path() + L" " + run_arguments + L" user's \"a b\"");
}

TEST(ProgramCommandLine, RunDirectoryReferencesBecomeTheRunDirectory) {
    const std::wstring spaced = L"C:\\Documents and Settings\\x y\\Temp\\onefile_1_2_3";
    struct Case {
        std::wstring run_arguments;
        Arguments expected;
    };
    const Case cases[] = {
        {L"\"{RUN_DIR}\\app\\main.js\" --x", {spaced + L"\\app\\main.js", L"--x"}},
        {L"\"{RUN_DIR}\"", {spaced}},
        {L"--root=\"{RUN_DIR}\" \"{RUN_DIR}\\a\"", {L"--root=" + spaced, spaced + L"\\a"}},
        // Unquoted, a directory with blanks falls apart, as any path would.
        {L"{RUN_DIR}\\a", {L"C:\\Documents", L"and", L"Settings\\x", L"y\\Temp\\onefile_1_2_3\\a"}},
        // Other braces are the program's own (PowerShell blocks, templates of its own).
        {L"-c \"{ $x } {run_dir} {RUN_DIR\"", {L"-c", L"{ $x } {run_dir} {RUN_DIR"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.run_arguments));
        Arguments expected = c.expected;
        expected.push_back(L"user's");
        EXPECT_EQ(echoed(c.run_arguments, {L"user's"}, spaced), expected);
    }
}

// Builds a line of exactly the length that the scenario's argument names: program "p", then one
// argument of x.
SCENARIO(build_line_of_length) {
    const std::size_t length = std::wcstoul(scenario_argument(0), nullptr, 10);
    const std::wstring argument(length - 2, L'x');
    const wchar_t* arguments[] = {argument.c_str()};
    build_program_command_line(line, L"p", L"", L"", 0, 1, arguments);
    return line.length == length ? 0 : 1;
}

TEST(ProgramCommandLine, TheLongestLineThatTheSystemTakesIsBuiltAndALongerOneAborts) {
    EXPECT_EQ(run_scenario("build_line_of_length", {}, L"32766").exit_code, 0u);
    EXPECT_EQ(run_scenario("build_line_of_length", {}, L"32767").exit_code, 3u);
}
