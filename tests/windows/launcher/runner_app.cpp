// The application library of the runner tests: prints what run_code received, one line each,
// and returns the hexadecimal value of RUNNER_TEST_RESULT.
#include <windows.h>

#include <cstdio>
#include <cwchar>

extern "C" __declspec(dllimport) int runner_dependency_value();

namespace {

void print_line(const char* label, const wchar_t* text) {
    char utf8[8192];
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    std::printf("%s %s\n", label, size > 0 ? utf8 : "?");
}

} // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv,
                                              const wchar_t* library_path) {
    std::printf("dependency %d\n", runner_dependency_value());
    std::printf("argc %d\n", argc);
    for (int i = 0; i < argc; ++i) {
        print_line("argv", argv[i]);
    }
    print_line("library", library_path);
    std::fflush(stdout);
    wchar_t result[32] = L"0";
    GetEnvironmentVariableW(L"RUNNER_TEST_RESULT", result, 32);
    return static_cast<int>(std::wcstoul(result, nullptr, 16));
}
