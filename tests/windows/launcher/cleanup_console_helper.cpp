// A parent-role stand-in of the GUI subsystem for the console event test: registers the console
// handler, arms the cleanup over the directory it is given, marks that it is ready by creating
// the file "ready" inside it, and waits for an event to end it.
//   cleanup_console_helper DIRECTORY

#include "launcher/launcher_state.h"
#include "launcher/cleanup.h"

#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 || std::wcslen(argv[1]) >= target_dir_capacity) {
        return 10;
    }
    // The state that the console handler reaches.
    LauncherState& state = console_reached_state();
    std::wcscpy(state.target_dir, argv[1]);
    if (!SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) {
        return 11;
    }
    state.cleanup_armed = true;
    const std::wstring ready = std::wstring(argv[1]) + L"\\ready";
    HANDLE marker = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker == INVALID_HANDLE_VALUE) {
        return 12;
    }
    CloseHandle(marker);
    Sleep(120000);
    return 13;
}
