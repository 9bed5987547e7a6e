// The test build's pause before the cleaner's removal. With BRUVIK_TEST_CLEANER_GATE naming a
// folder, the cleaner writes its process id into cleaner.pid there and waits until a file named
// open appears in it; without the variable it goes on at once. The wait has no bound that a
// loaded machine could outlast: the tests run the launcher in a job that ends the cleaner with
// the test.

#include "launcher/cleaner.h"

#include <windows.h>

#include <string>

void before_cleaner_removal() {
    wchar_t gate[1024];
    const DWORD length = GetEnvironmentVariableW(L"BRUVIK_TEST_CLEANER_GATE", gate, 1024);
    if (length == 0 || length >= 1024) {
        return;
    }
    const std::wstring folder(gate, length);
    const std::string id = std::to_string(GetCurrentProcessId());
    // Written whole under another name first, so that a reader never sees half of it.
    const std::wstring partial = folder + L"\\cleaner.pid.partial";
    HANDLE file =
        CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(partial.c_str(), (folder + L"\\cleaner.pid").c_str(), MOVEFILE_REPLACE_EXISTING);
    const std::wstring open = folder + L"\\open";
    while (GetFileAttributesW(open.c_str()) == INVALID_FILE_ATTRIBUTES) {
        Sleep(10);
    }
}
