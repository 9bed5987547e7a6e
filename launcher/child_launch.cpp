#include "launcher/child_launch.h"

#include "common/launcher_state.h"
#include "platform/cleanup.h"
#include "platform/fatal.h"
#include "platform/unique_handle.h"

#include <shellapi.h>

#include <cstdlib>
#include <cwchar>

namespace {

// The system passes on at most 32766 units of command line text (32767 with the terminator)
// and silently cuts a longer one short, so the child would see a different last argument. The
// buffer's last unit therefore stays unused.
constexpr std::size_t command_line_text_limit = child_command_line_capacity - 2;

// Writes count copies of unit at length, which then moves past them. A line over the limit is
// an oversized value: the process aborts rather than start the child with another line.
void put_units(std::size_t& length, wchar_t unit, std::size_t count = 1) {
    if (count > command_line_text_limit - length) {
        std::abort();
    }
    std::wmemset(launcher_state.child_command_line + length, unit, count);
    length += count;
}

void append_blank() {
    std::size_t length = std::wcslen(launcher_state.child_command_line);
    put_units(length, L' ');
    launcher_state.child_command_line[length] = L'\0';
}

} // namespace

void append_argument(const wchar_t* argument) {
    std::size_t length = std::wcslen(launcher_state.child_command_line);
    // An empty argument is quoted too: written as nothing, it would vanish from the child's
    // argument vector.
    if (argument[0] != L'\0' && std::wcspbrk(argument, L" \t\n\v\"") == nullptr) {
        for (const wchar_t* unit = argument; *unit != L'\0'; ++unit) {
            put_units(length, *unit);
        }
    } else {
        // Backslashes are literal unless a run of them reaches a double quote, the closing one
        // included: there each one is doubled, and the quote itself escaped.
        put_units(length, L'"');
        std::size_t backslashes = 0;
        for (const wchar_t* unit = argument;; ++unit) {
            if (*unit == L'\\') {
                ++backslashes;
                continue;
            }
            if (*unit == L'\0') {
                put_units(length, L'\\', 2 * backslashes);
                break;
            }
            put_units(length, L'\\', *unit == L'"' ? 2 * backslashes + 1 : backslashes);
            put_units(length, *unit);
            backslashes = 0;
        }
        put_units(length, L'"');
    }
    launcher_state.child_command_line[length] = L'\0';
}

int launch_child() {
    LauncherState& state = launcher_state;
    if (state.launch_path[0] == L'\0' &&
        GetModuleFileNameW(nullptr, state.launch_path, launch_path_capacity) == 0) {
        std::abort();
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

    // CommandLineToArgvW fails only when it cannot allocate the vector: the heap is exhausted.
    int count = 0;
    UniqueLocal<wchar_t**> arguments(CommandLineToArgvW(GetCommandLineW(), &count));
    if (!arguments) {
        std::abort();
    }
    state.child_command_line[0] = L'\0';
    arguments.get()[0] = state.launch_path;
    for (int index = 0; index < count; ++index) {
        if (index > 0) {
            append_blank();
        }
        append_argument(arguments.get()[index]);
    }
    arguments.reset();

    PROCESS_INFORMATION created{};
    if (!CreateProcessW(state.launch_path, state.child_command_line, nullptr, nullptr, TRUE,
                        NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &created)) {
        fatal_system_error("Error, couldn't launch child", GetLastError());
    }
    CloseHandle(created.hThread);
    UniqueHandle child(created.hProcess);

    // The console handler's thread gets a handle of its own, so that each thread waits on and
    // closes only what it owns: whichever takes the shared one out of child_process first
    // closes it, and the main thread can still read the exit code after a handler has ended
    // the child. Without a second handle the run goes on unsupervised by the handler.
    HANDLE shared = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), child.get(), GetCurrentProcess(), &shared, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        shared = nullptr;
    }
    DWORD exit_code = 0;
    state.child_process.store(shared);

    WaitForSingleObject(child.get(), INFINITE);
    if (!GetExitCodeProcess(child.get(), &exit_code)) {
        exit_code = 1;
    }
    child.reset();
    if (HANDLE unclaimed = state.child_process.exchange(nullptr)) {
        CloseHandle(unclaimed);
    }
    cleanup_run();
    return static_cast<int>(exit_code);
}
