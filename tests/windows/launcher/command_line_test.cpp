#include "launcher/command_line.h"

#include "launcher/child_launch.h"
#include "tests/windows/launcher/child_launch_echo.h"
#include "tests/windows/support/process.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The line being built, child_command_line_capacity units as the child launch has it.
wchar_t line_buffer[child_command_line_capacity];

// What append_argument writes for one argument on its own.
std::wstring quoted(const std::wstring& argument) {
    line_buffer[0] = L'\0';
    append_argument(line_buffer, argument.c_str());
    return line_buffer;
}

Arguments split_like_the_shell(const std::wstring& line) {
    int count = 0;
    wchar_t** vector = CommandLineToArgvW(line.c_str(), &count);
    Arguments arguments(vector, vector + count);
    LocalFree(vector);
    return arguments;
}

std::wstring own_path() {
    return test_binary_directory() + L"\\command_line_test.exe";
}

// The child's command line that this executable builds when started with line, for
// launch_path.
ProcessResult build_for(const std::wstring& line, const std::wstring& launch_path) {
    ProcessOptions options;
    options.environment = {{L"BRUVIK_TEST_LAUNCH_PATH", launch_path}};
    return run_process(own_path(), line, options);
}

} // namespace

// Writes the child's command line, four hex digits a unit, for the launch path that the test
// names; nothing is started.
SCENARIO(print_child_line) {
    wchar_t launch_path[launch_path_capacity];
    const DWORD length =
        GetEnvironmentVariableW(L"BRUVIK_TEST_LAUNCH_PATH", launch_path, launch_path_capacity);
    if (length == 0 || length >= launch_path_capacity) {
        return 120;
    }
    build_child_command_line(line_buffer, launch_path);
    for (const wchar_t* unit = line_buffer; *unit != L'\0'; ++unit) {
        std::printf("%04x", static_cast<unsigned>(*unit));
    }
    return 0;
}

TEST(AppendArgument, QuotesOnlyWhatNeedsQuoting) {
    const struct {
        const wchar_t* argument;
        const wchar_t* appended;
    } cases[] = {
        {L"--verbose", L"--verbose"},
        {L"C:\\data\\x\\\\y.txt", L"C:\\data\\x\\\\y.txt"},
        {L"C:\\Program Files\\App\\app.exe", L"\"C:\\Program Files\\App\\app.exe\""},
        {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"", L"\"\""},
        {L"tab\there", L"\"tab\there\""},
        {L"line\nfeed", L"\"line\nfeed\""},
        {L"vertical\vtab", L"\"vertical\vtab\""},
        {L"quote\"only", L"\"quote\\\"only\""},
        {L"blank and two\\\\", L"\"blank and two\\\\\\\\\""},
        {L"\\\\", L"\\\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted(c.argument), c.appended) << narrow(c.argument);
    }
}

TEST(AppendArgument, AppendsToTheTextAlreadyThere) {
    std::wcscpy(line_buffer, L"first ");
    append_argument(line_buffer, L"second one");
    EXPECT_STREQ(line_buffer, L"first \"second one\"");
}

// Each vector is written as a command line and split again, by the shell's splitter and by a
// real child's runtime; both must give back every element unchanged.
TEST(AppendArgument, CommandLineSplitsBackToTheSameVector) {
    const Arguments vectors[] = {
        {L"plain", L"two words", L"tab\there", L"vertical\vtab", L"line\nfeed", L" ", L"\t"},
        {L"\"", L"\"\"", L"say \"hi\"", L"quote\"inside", L"\"leading", L"trailing\""},
        {L"\\", L"\\\\", L"end\\", L"end\\\\", L"blank end\\", L"blank end\\\\\\", L"\\\"",
         L"\\\\\"", L"a\\\\\\\"b c", L"\\\"\\\\\"\\"},
        {L"", L"", L"between", L"", L""},
        {L"C:\\Program Files\\App\\", L"\\\\server\\share\\dir with blank\\",
         L"C:\\data\\x\\\\y.txt"},
        {L"\U0001F600", L"smile \U0001F600 \"quoted\"", L"\u00e9t\u00e9", L"\u4e2d\u6587\\"},
    };
    const std::wstring program = echo_path();
    for (const Arguments& vector : vectors) {
        std::wstring line = quoted(program);
        Arguments expected{program};
        for (const std::wstring& argument : vector) {
            line += L" " + quoted(argument);
            expected.push_back(argument);
        }
        SCOPED_TRACE(narrow(line));
        EXPECT_EQ(split_like_the_shell(line), expected);
        const ProcessResult result = run_process(program, line);
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(parse_echo(result.standard_output).arguments, expected);
    }
}

// The program name ends at the first blank or tab outside double quotes. Backslashes take no
// part in it (a file name holds no double quote to escape); Wine's runtime differs there, and
// lets a backslash escape a double quote in the name as it does in an argument.
TEST(SkipProgramName, EndsWhereTheRuntimeEndsTheProgramName) {
    const struct {
        std::wstring line;
        std::wstring rest;
    } cases[] = {
        {L"app.exe a b", L" a b"},
        {L"app.exe", L""},
        {L"", L""},
        {L"app.exe\t\ta", L"\t\ta"},
        {L"\"C:\\Program Files\\app.exe\" a", L" a"},
        {L"\"app.exe\"x y", L" y"},
        {L"\"app.exe\"\"x\" y", L" y"},
        {L"app\" \"x.exe\ty", L"\ty"},
        {L"app\\\"x y\" z", L" z"},
        {L"app\\\\\" x\" y", L" y"},
        {L"\"unclosed name x y", L""},
        {L" leading blank", L" leading blank"},
        {L"\tleading tab", L"\tleading tab"},
        {L"app.exe\nline\vfeed a", L" a"},
        {L"\u00fcn\U0001F600.exe \U0001F600", L" \U0001F600"},
    };
    for (const auto& c : cases) {
        const wchar_t* rest = skip_program_name(c.line.c_str());
        EXPECT_EQ(rest - c.line.c_str(), static_cast<std::ptrdiff_t>(c.line.size() - c.rest.size()))
            << narrow(c.line);
    }
}

// Whatever the user typed as the program name, the child's line is the quoted launch path and
// then this process's own line after the name, unit for unit.
TEST(BuildChildCommandLine, LaunchPathThenTheRestOfTheOwnLineAsItCame) {
    const struct {
        std::wstring program_name;
        std::wstring rest;
    } cases[] = {
        {L"app.exe", L" --scenario print_child_line"},
        {L"\"app.exe\"x", L" --scenario print_child_line \"He said \"\"hi\"\" to me\" end"},
        {L"\"C:\\Program Files\\app.exe\"", L"\t--scenario\tprint_child_line\t\t\"\"  "},
        {L"app\" \"x.exe", L"  --scenario print_child_line a\\\\\"b \"c\\\" \\ \U0001F600\""},
    };
    for (const wchar_t* launch_path : {L"C:\\Apps\\tool.exe", L"C:\\Program Files\\tool.exe"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(narrow(c.program_name + c.rest));
            const ProcessResult result = build_for(c.program_name + c.rest, launch_path);
            EXPECT_EQ(result.exit_code, 0u) << result.standard_error;
            EXPECT_EQ(from_hex(result.standard_output), quoted(launch_path) + c.rest);
        }
    }
}

// The launch path's quotes count against the limit like every other unit.
TEST(BuildChildCommandLine, LineLongerThanTheSystemPassesOnAborts) {
    const std::wstring launch_path = L"C:\\Program Files\\tool.exe";
    const std::wstring start = L"x --scenario print_child_line ";
    const struct {
        std::size_t child_length;
        DWORD exit_code;
        std::size_t printed;
    } cases[] = {{32766, 0, 32766}, {32767, 3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.child_length);
        // The child's line has the quoted launch path where this line has x.
        const std::wstring rest(c.child_length - quoted(launch_path).size() - (start.size() - 1),
                                L'y');
        const ProcessResult result = build_for(start + rest, launch_path);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(from_hex(result.standard_output).size(), c.printed);
    }
}
