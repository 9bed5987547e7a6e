// The application library of the end-to-end tests: reports what it finds, in lines that the
// tests parse, and does what its first argument asks.
//
//   report                   the report, exit code 0
//   exit CODE                the report, exit code CODE (C notation, all 32 bits)
//   hold MS CODE             the report, then a pause, exit code CODE
//   ready FILE               writes its run directory to FILE, then waits for a minute
//   respawn                  changes data\one.txt, starts its own launcher with "report" and
//                            returns that instance's exit code
//   await READY GO           writes its run directory and BRUVIK_ONEFILE_HOLD, a line each, to
//                            READY, then waits until the file GO exists; exit code 0
//   restart                  starts its own launcher with "outlive" and returns 0 as soon as
//                            that instance runs the application
//   outlive EVENT            signals the inherited EVENT, waits until the launcher's parent
//                            process (BRUVIK_ONEFILE_PARENT) has ended, then the report
//   until_gone PATH CODE     waits until PATH is gone (for up to a minute; else exit code 99),
//                            then the report, exit code CODE
//   until_alone CODE         waits until its run directory is the only entry of the folder
//                            that holds it, then the report, exit code CODE; the wait has no
//                            bound of its own (its test runs it in a job that ends with the
//                            test)
//   late READY GO LATE       writes its run directory to READY, waits until the file GO exists
//                            (for up to a minute; else exit code 99), then writes LATE; exit
//                            code 0
//   again READY GO LATE      starts its own launcher with "late READY GO LATE" and returns that
//                            instance's exit code
//   handoff READY GO LATE    the same, but returns 0 as soon as READY exists (the new instance
//                            runs the application), 92 when the new instance ends first
//
// With BRUVIK_E2E_MARKER set, it first creates the file that the variable names: a test sees
// that application code ran.
//
// Report lines: "argv[i]=UNITS" (each UTF-16 unit in four hex digits), "library=...", "cwd=...",
// "env NAME=value" or "env NAME absent", and "file HASH SIZE NAME" for every file below the run
// directory (FNV-1a, 64 bits, in hex; NAME relative, with backslashes).

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void put_line(const std::wstring& line) {
    std::string text;
    const int size = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()),
                                         nullptr, 0, nullptr, nullptr);
    text.resize(size);
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), text.data(), size,
                        nullptr, nullptr);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::uint64_t file_hash(const std::wstring& path, std::uint64_t& size) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    size = 0;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    unsigned char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            hash = (hash ^ buffer[i]) * 0x100000001b3ull;
        }
        size += got;
    }
    CloseHandle(file);
    return hash;
}

void report_files(const std::wstring& root, const std::wstring& relative) {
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
        const std::wstring child = relative.empty() ? name : relative + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            report_files(root, child);
            continue;
        }
        std::uint64_t size = 0;
        const std::uint64_t hash = file_hash(root + L"\\" + child, size);
        wchar_t numbers[64];
        std::swprintf(numbers, 64, L"%016llx %llu ", static_cast<unsigned long long>(hash),
                      static_cast<unsigned long long>(size));
        put_line(L"file " + std::wstring(numbers) + child);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Written whole or not at all: a reader that sees the file sees all of it.
void write_whole_file(const std::wstring& file, const std::wstring& text) {
    const std::wstring partial = file + L".partial";
    HANDLE handle =
        CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size() * 2), &written, nullptr);
    CloseHandle(handle);
    MoveFileExW(partial.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::wstring environment_text(const wchar_t* name) {
    wchar_t value[4096];
    const DWORD length = GetEnvironmentVariableW(name, value, 4096);
    return length > 0 && length < 4096 ? std::wstring(value, length) : L"";
}

// Starts the launcher that runs this application again, with the standard handles and the
// environment; false when it cannot.
bool start_again(const wchar_t* launcher, const std::wstring& arguments,
                 PROCESS_INFORMATION& created) {
    std::wstring line = L"\"" + std::wstring(launcher) + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::fflush(stdout);
    return CreateProcessW(launcher, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &created) != 0;
}

std::wstring directory_of(const wchar_t* path) {
    const std::wstring text = path;
    return text.substr(0, text.find_last_of(L'\\'));
}

// Whether name is all that folder holds.
bool only_entry(const std::wstring& folder, const std::wstring& name) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool alone = true;
    do {
        const std::wstring entry = found.cFileName;
        alone = entry == L"." || entry == L".." || entry == name;
    } while (alone && FindNextFileW(search, &found));
    FindClose(search);
    return alone;
}

void report(int argc, wchar_t** argv, const wchar_t* library_path) {
    for (int i = 0; i < argc; ++i) {
        // In hex, four digits a unit: an argument may hold a line feed.
        std::wstring units;
        for (const wchar_t* unit = argv[i]; *unit != L'\0'; ++unit) {
            wchar_t hex[8];
            std::swprintf(hex, 8, L"%04x", static_cast<unsigned>(*unit));
            units += hex;
        }
        put_line(L"argv[" + std::to_wstring(i) + L"]=" + units);
    }
    put_line(std::wstring(L"library=") + library_path);
    wchar_t cwd[4096];
    GetCurrentDirectoryW(4096, cwd);
    put_line(std::wstring(L"cwd=") + cwd);
    const wchar_t* names[] = {
        L"BRUVIK_ONEFILE_PARENT",   L"BRUVIK_ONEFILE_TIME_US",   L"BRUVIK_ONEFILE_RANDOM",
        L"BRUVIK_ONEFILE_START",    L"BRUVIK_ONEFILE_DIRECTORY", L"BRUVIK_ORIGINAL_ARGV0",
        L"BRUVIK_ONEFILE_UNPACKED", L"BRUVIK_ONEFILE_HOLD",      L"BRUVIK_ONEFILE_CACHED"};
    for (const wchar_t* name : names) {
        std::vector<wchar_t> value(32768);
        // A variable that is there but empty reads as 0 too, and then the last error stays.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(name, value.data(), 32768);
        if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            put_line(std::wstring(L"env ") + name + L" absent");
        } else {
            put_line(std::wstring(L"env ") + name + L"=" + std::wstring(value.data(), length));
        }
    }
    report_files(directory_of(library_path), L"");
    std::fflush(stdout);
}

} // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv,
                                              const wchar_t* library_path) {
    wchar_t marker[4096];
    const DWORD marker_length = GetEnvironmentVariableW(L"BRUVIK_E2E_MARKER", marker, 4096);
    if (marker_length > 0 && marker_length < 4096) {
        CloseHandle(CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    }
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"ready" && argc > 2) {
        const std::wstring file = argv[2];
        const std::wstring partial = file + L".partial";
        const std::wstring directory = directory_of(library_path);
        HANDLE handle =
            CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(handle, directory.data(), static_cast<DWORD>(directory.size() * 2), &written,
                  nullptr);
        CloseHandle(handle);
        MoveFileExW(partial.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
        Sleep(60000);
        return 0;
    }
    if (command == L"await" && argc > 3) {
        write_whole_file(argv[2], directory_of(library_path) + L"\n" +
                                      environment_text(L"BRUVIK_ONEFILE_HOLD") + L"\n");
        while (!exists(argv[3])) {
            Sleep(10);
        }
        return 0;
    }
    if (command == L"restart") {
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        HANDLE running = CreateEventW(&inherited, TRUE, FALSE, nullptr);
        PROCESS_INFORMATION created{};
        if (running == nullptr ||
            !start_again(argv[0],
                         L"outlive " + std::to_wstring(reinterpret_cast<std::uintptr_t>(running)),
                         created)) {
            return 90;
        }
        CloseHandle(created.hThread);
        // Either the new instance runs the application, or it has ended without.
        const HANDLE waits[2] = {running, created.hProcess};
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        CloseHandle(created.hProcess);
        CloseHandle(running);
        return woken == WAIT_OBJECT_0 ? 0 : 92;
    }
    if (command == L"outlive" && argc > 2) {
        HANDLE running = reinterpret_cast<HANDLE>(
            static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
        SetEvent(running);
        CloseHandle(running);
        const DWORD parent_id =
            std::wcstoul(environment_text(L"BRUVIK_ONEFILE_PARENT").c_str(), nullptr, 10);
        if (HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, parent_id)) {
            WaitForSingleObject(parent, INFINITE);
            CloseHandle(parent);
        }
        report(argc, argv, library_path);
        return 0;
    }
    if (command == L"late" && argc > 4) {
        write_whole_file(argv[2], directory_of(library_path));
        for (int poll = 0; !exists(argv[3]); ++poll) {
            if (poll == 6000) {
                return 99;
            }
            Sleep(10);
        }
        write_whole_file(argv[4], L"late");
        return 0;
    }
    if ((command == L"again" || command == L"handoff") && argc > 4) {
        std::wstring arguments = L"late";
        for (int i = 2; i < 5; ++i) {
            arguments += L" \"" + std::wstring(argv[i]) + L"\"";
        }
        PROCESS_INFORMATION created{};
        if (!start_again(argv[0], arguments, created)) {
            return 90;
        }
        CloseHandle(created.hThread);
        DWORD code = 0;
        if (command == L"handoff") {
            while (!exists(argv[2])) {
                if (WaitForSingleObject(created.hProcess, 10) == WAIT_OBJECT_0) {
                    code = 92;
                    break;
                }
            }
        } else {
            WaitForSingleObject(created.hProcess, INFINITE);
            code = 91;
            GetExitCodeProcess(created.hProcess, &code);
        }
        CloseHandle(created.hProcess);
        return static_cast<int>(code);
    }
    if (command == L"until_gone" && argc > 3) {
        for (int poll = 0; exists(argv[2]); ++poll) {
            if (poll == 6000) {
                return 99;
            }
            Sleep(10);
        }
        report(argc, argv, library_path);
        return static_cast<int>(std::wcstoul(argv[3], nullptr, 0));
    }
    if (command == L"until_alone" && argc > 2) {
        const std::wstring run_directory = directory_of(library_path);
        const std::wstring folder = directory_of(run_directory.c_str());
        while (!only_entry(folder, run_directory.substr(folder.size() + 1))) {
            Sleep(10);
        }
        report(argc, argv, library_path);
        return static_cast<int>(std::wcstoul(argv[2], nullptr, 0));
    }
    if (command == L"respawn") {
        const std::wstring one = directory_of(library_path) + L"\\data\\one.txt";
        HANDLE handle =
            CreateFileW(one.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(handle, "changed", 7, &written, nullptr);
        CloseHandle(handle);
        std::wstring line = L"\"" + std::wstring(argv[0]) + L"\" report";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION created{};
        std::fflush(stdout);
        if (!CreateProcessW(argv[0], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &created)) {
            return 90;
        }
        CloseHandle(created.hThread);
        WaitForSingleObject(created.hProcess, INFINITE);
        DWORD code = 91;
        GetExitCodeProcess(created.hProcess, &code);
        CloseHandle(created.hProcess);
        return static_cast<int>(code);
    }
    report(argc, argv, library_path);
    // The variables that the arguments name, as --env set them.
    if (command == L"env") {
        for (int i = 2; i < argc; ++i) {
            put_line(L"env " + std::wstring(argv[i]) + L"=" + environment_text(argv[i]));
        }
    }
    if (command == L"exit" && argc > 2) {
        return static_cast<int>(std::wcstoul(argv[2], nullptr, 0));
    }
    if (command == L"hold" && argc > 3) {
        Sleep(std::wcstoul(argv[2], nullptr, 0));
        return static_cast<int>(std::wcstoul(argv[3], nullptr, 0));
    }
    return 0;
}
