// A child for the launch tests: reports what it received and ends as told.
//   standard output: "line HEX\n" for its command line, then "arg HEX\n" for each element of
//                    the runtime's __wargv (HEX: four hex digits per UTF-16 unit)
//   standard error:  "input:" followed by everything read from standard input
//   BRUVIK_TEST_CHILD_SLEEP_MS: sleeps this long before ending
//   BRUVIK_TEST_CHILD_EXIT:     its exit code (C notation, 0x for hex), 0 when absent

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void write_all(DWORD which, const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string hex(const wchar_t* text) {
    std::string out;
    char unit[5];
    for (; *text != L'\0'; ++text) {
        std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(*text));
        out += unit;
    }
    return out;
}

DWORD number_from_environment(const wchar_t* name, DWORD absent) {
    wchar_t value[64];
    const DWORD length = GetEnvironmentVariableW(name, value, 64);
    if (length == 0 || length >= 64) {
        return absent;
    }
    return static_cast<DWORD>(std::wcstoul(value, nullptr, 0));
}

} // namespace

int wmain(int, wchar_t**) {
    std::string report = "line " + hex(GetCommandLineW()) + "\n";
    for (int index = 0; index < __argc; ++index) {
        report += "arg " + hex(__wargv[index]) + "\n";
    }
    write_all(STD_OUTPUT_HANDLE, report);

    std::string input = "input:";
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
        input.append(buffer, got);
    }
    write_all(STD_ERROR_HANDLE, input);

    Sleep(number_from_environment(L"BRUVIK_TEST_CHILD_SLEEP_MS", 0));
    ExitProcess(number_from_environment(L"BRUVIK_TEST_CHILD_EXIT", 0));
}
