// The ordinary program of the --run tests (app.exe in its folder): a console program that
// reports what it got and ends as its first argument asks.
//
//   (anything else)   the report, exit code 0x80000005
//   exit CODE         the report, exit code CODE (C notation, all 32 bits)
//   input             the report, then "input=" and everything read from standard input; "to
//                     standard error" on standard error; exit code 0x80000005
//   interrupt FILE    writes its own directory to FILE and waits for Ctrl+C or Ctrl+Break; then
//                     takes 3 s to end, writes "kept" to FILE.done when its own file is still
//                     there (else "gone") and ends with exit code 0x1234 (after a minute
//                     without one: 0x4321)
//   break FILE        writes its own directory to FILE and waits for Ctrl+Break (or Ctrl+C);
//                     then waits until FILE.release appears, writes "kept" to FILE.done when its
//                     own file is still there (else "gone") and ends with exit code 0x1234
//                     (after a minute without either: 0x4321)
//   print FILE        the report, then "file=" and the contents of FILE (a script host that
//                     reads the script its arguments name); exit code 0x80000005
//   sleep             ignores console events and sleeps for a minute; exit code 0
//   spawn FILE EXE    starts EXE with "sleep" and writes its process id to FILE; exit code 0
//   breakaway FILE EXE  the same with CREATE_BREAKAWAY_FROM_JOB; FILE gets "failed N" with the
//                     error code when the start fails
//   ignore FILE EXE   starts EXE with "sleep", ignores console events, writes its own process id
//                     and its child's to FILE ("OWN CHILD") and sleeps for a minute; exit code 0
//   late READY GO LATE EXE
//                     starts EXE with "sleep", writes its own process id and its child's to READY
//                     ("OWN CHILD"), waits until the file GO exists (for up to a minute; else
//                     exit code 0x4321), then writes "late" to LATE; exit code 0
//
// Report lines: "argv[i]=UNITS" (each UTF-16 unit in four hex digits), "program=" its own path,
// "cwd=" its current directory.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

HANDLE interrupted = nullptr;

BOOL WINAPI on_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    SetEvent(interrupted);
    return TRUE;
}

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
    return bytes;
}

std::wstring own_path() {
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    return std::wstring(path, length);
}

void report(int argc, wchar_t** argv) {
    for (int i = 0; i < argc; ++i) {
        std::printf("argv[%d]=", i);
        for (const wchar_t* unit = argv[i]; *unit != L'\0'; ++unit) {
            std::printf("%04x", static_cast<unsigned>(*unit));
        }
        std::printf("\n");
    }
    wchar_t cwd[32768];
    GetCurrentDirectoryW(32768, cwd);
    std::printf("program=%s\ncwd=%s\n", utf8(own_path().c_str()).c_str(), utf8(cwd).c_str());
}

BOOL WINAPI ignore_console_events(DWORD) {
    return TRUE;
}

// Writes text to path in one piece: whoever waits for the file finds all of it.
void write_whole(const std::wstring& path, const std::string& text) {
    const std::wstring partial = path + L".partial";
    HANDLE file =
        CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Starts program with "sleep", sharing this process's console; its id, or 0.
DWORD start_sleeper(const wchar_t* program, DWORD flags = 0) {
    std::wstring line = std::wstring(L"\"") + program + L"\" sleep";
    // None of this process's standard handles: whoever reads them to their end does not wait
    // for it.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &startup, &created)) {
        return 0;
    }
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    return created.dwProcessId;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if ((command == L"interrupt" || command == L"break") && argc > 2) {
        interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(on_interrupt, TRUE);
        const std::wstring path = own_path();
        const std::wstring directory = path.substr(0, path.find_last_of(L'\\'));
        const std::wstring partial = std::wstring(argv[2]) + L".partial";
        HANDLE file =
            CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(file, directory.data(), static_cast<DWORD>(directory.size() * 2), &written,
                  nullptr);
        CloseHandle(file);
        MoveFileExW(partial.c_str(), argv[2], MOVEFILE_REPLACE_EXISTING);
        if (WaitForSingleObject(interrupted, 60000) != WAIT_OBJECT_0) {
            return 0x4321;
        }
        if (command == L"break") {
            const std::wstring release = std::wstring(argv[2]) + L".release";
            for (int poll = 0;
                 poll < 6000 && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES;
                 ++poll) {
                Sleep(10);
            }
        } else {
            Sleep(3000);
        }
        const bool kept = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
        const std::wstring done = std::wstring(argv[2]) + L".done";
        file = CreateFileW(done.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        WriteFile(file, kept ? "kept" : "gone", 4, &written, nullptr);
        CloseHandle(file);
        return 0x1234;
    }
    if (command == L"sleep") {
        SetConsoleCtrlHandler(ignore_console_events, TRUE);
        Sleep(60000);
        return 0;
    }
    if (command == L"breakaway" && argc > 3) {
        const DWORD child = start_sleeper(argv[3], CREATE_BREAKAWAY_FROM_JOB);
        write_whole(argv[2], child != 0 ? std::to_string(child)
                                        : "failed " + std::to_string(GetLastError()));
        return 0;
    }
    if ((command == L"spawn" || command == L"ignore") && argc > 3) {
        SetConsoleCtrlHandler(ignore_console_events, TRUE);
        const DWORD child = start_sleeper(argv[3]);
        if (command == L"spawn") {
            write_whole(argv[2], std::to_string(child));
            return 0;
        }
        write_whole(argv[2], std::to_string(GetCurrentProcessId()) + " " + std::to_string(child));
        Sleep(60000);
        return 0;
    }
    if (command == L"late" && argc > 5) {
        const DWORD child = start_sleeper(argv[5]);
        write_whole(argv[2], std::to_string(GetCurrentProcessId()) + " " + std::to_string(child));
        for (int poll = 0; GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES; ++poll) {
            if (poll == 6000) {
                return 0x4321;
            }
            Sleep(10);
        }
        write_whole(argv[4], "late");
        return 0;
    }
    report(argc, argv);
    // The variables that the arguments name, as the launcher's --env set them.
    if (command == L"env") {
        for (int i = 2; i < argc; ++i) {
            wchar_t value[32768];
            const DWORD length = GetEnvironmentVariableW(argv[i], value, 32768);
            std::printf("env %s=%s\n", utf8(argv[i]).c_str(),
                        length > 0 && length < 32768 ? utf8(value).c_str() : "");
        }
    }
    if (command == L"print" && argc > 2) {
        HANDLE file =
            CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        char buffer[4096];
        DWORD got = 0;
        std::string contents;
        while (file != INVALID_HANDLE_VALUE &&
               ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            contents.append(buffer, got);
        }
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        std::printf("file=%s\n", file == INVALID_HANDLE_VALUE ? "(none)" : contents.c_str());
    }
    if (command == L"exit" && argc > 2) {
        return static_cast<int>(std::wcstoul(argv[2], nullptr, 0));
    }
    if (command == L"input") {
        std::string input;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
               got > 0) {
            input.append(buffer, got);
        }
        std::printf("input=%s\n", input.c_str());
        std::fprintf(stderr, "to standard error\n");
    }
    return static_cast<int>(0x80000005u);
}
