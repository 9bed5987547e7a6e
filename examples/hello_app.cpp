// An example application for bruvik-onefile: a main library whose run_code prints what the
// launcher handed it and exits with the code given as "--exit N" (0 by default).
//
// Built as main.dll into an application folder with a few data files; scripts/demo packs that
// folder into one executable with the build tool and runs it.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The console and pipes get UTF-8, whatever the names hold.
void print(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void list_files(const std::wstring& root, const std::wstring& relative) {
    WIN32_FIND_DATAW found;
    const std::wstring pattern = root + (relative.empty() ? L"" : L"\\" + relative) + L"\\*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            list_files(root, path);
        } else {
            const unsigned long long size =
                (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
            print(L"    " + path + L" (" + std::to_wstring(size) + L" bytes)\n");
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

std::wstring variable(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    return length == 0 ? L"(not set)" : std::wstring(value, length);
}

} // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv,
                                              const wchar_t* library_path) {
    int exit_code = 0;
    print(L"Hello from the application library.\n");
    print(L"  arguments (" + std::to_wstring(argc) + L"):\n");
    for (int i = 0; i < argc; ++i) {
        print(L"    argv[" + std::to_wstring(i) + L"] = [" + argv[i] + L"]\n");
        if (std::wstring(argv[i]) == L"--exit" && i + 1 < argc) {
            exit_code = static_cast<int>(std::wcstoul(argv[i + 1], nullptr, 0));
        }
    }
    print(L"  library path: " + std::wstring(library_path) + L"\n");
    wchar_t current[4096];
    GetCurrentDirectoryW(4096, current);
    print(L"  current directory: " + std::wstring(current) + L"\n");
    print(L"  environment:\n");
    for (const wchar_t* name :
         {L"BRUVIK_ONEFILE_PARENT", L"BRUVIK_ONEFILE_TIME_US", L"BRUVIK_ONEFILE_RANDOM",
          L"BRUVIK_ONEFILE_DIRECTORY", L"BRUVIK_ORIGINAL_ARGV0", L"BRUVIK_ONEFILE_START"}) {
        print(L"    " + std::wstring(name) + L" = " + variable(name) + L"\n");
    }
    std::wstring run_directory = library_path;
    run_directory.resize(run_directory.find_last_of(L'\\'));
    print(L"  files in the run directory " + run_directory + L":\n");
    list_files(run_directory, L"");
    print(L"  exiting with " + std::to_wstring(exit_code) + L"\n");
    std::fflush(stdout);
    return exit_code;
}
