/*
 * Decodes the child's hex lines so that tests can compare blanks, quotes and empty arguments
 * exactly; parse_echo splits the output and from_hex turns each line's digits into text.
 */
#pragma once
// What child_launch_echo reports on standard output, read back: its command line and the
// elements of its runtime's __wargv.

#include "tests/windows/support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Arguments = std::vector<std::wstring>;

struct EchoReport {
    std::wstring command_line;
    Arguments arguments;
};

inline std::wstring echo_path() {
    return test_binary_directory() + L"\\child_launch_echo.exe";
}

// Four hex digits a UTF-16 unit.
inline std::wstring from_hex(const std::string& hex) {
    std::wstring text;
    // "00410042" gives "AB"; fewer than four digits left at the end are dropped.
    for (std::size_t at = 0; at + 4 <= hex.size(); at += 4) {
        text += static_cast<wchar_t>(std::stoul(hex.substr(at, 4), nullptr, 16));
    }
    return text;
}

inline EchoReport parse_echo(const std::string& output) {
    EchoReport report;
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\n', start);
        // A last line without a newline runs to the end of the output; start then passes the size
        // and the loop ends.
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string line = output.substr(start, end - start);
        if (line.rfind("line ", 0) == 0) {
            report.command_line = from_hex(line.substr(5));
        } else if (line.rfind("arg ", 0) == 0) {
            // An empty argument arrives as "arg " alone and is kept as an empty element.
            report.arguments.push_back(from_hex(line.substr(4)));
        } else {
            ADD_FAILURE() << "unexpected line from the echo child: " << line;
        }
        start = end + 1;
    }
    return report;
}
