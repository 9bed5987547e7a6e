// The runner library: the main library of a launcher built with `build --run PROGRAM`. Its
// run_code starts PROGRAM from the run directory with the launcher's arguments after the
// --run-args text, the standard handles and the current directory, waits for it and returns
// its exit code, all 32 bits. It links only system libraries, like the launcher.

#include "runner/program_command_line.h"
#include "runner/run_settings.h"

#include "platform/process_start.h"
#include "platform/system_message.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstdio>

namespace {

RunSettings run_settings;
ProgramCommandLine program_command_line;
wchar_t run_settings_path[record_path_capacity];

// Ctrl+C and Ctrl+Break reach the program as well: it decides whether they end it. This process
// stays to pass on the exit code, and the launcher removes the run directory only once the
// program has ended and let go of its files.
BOOL WINAPI leave_interrupts_to_the_program(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// One line on standard error in the launcher's form, with the system's text for code.
int report_failure(const char* message, const wchar_t* path, DWORD code) {
    const SystemMessage system_message(code);
    std::fprintf(stderr, "%s '%ls' ([Error %ld] %s)\n", message, path, static_cast<long>(code),
                 system_message.text());
    std::fflush(stderr);
    return 2;
}

} // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv,
                                              const wchar_t* library_path) {
    if (!settings_path(library_path, run_settings_path)) {
        return report_failure("Error, couldn't read run settings.", library_path,
                              ERROR_FILENAME_EXCED_RANGE);
    }
    if (!read_run_settings(run_settings_path, library_path, run_settings)) {
        return report_failure("Error, couldn't read run settings.", run_settings_path,
                              GetLastError());
    }
    // argv[0] is the launcher's path; the program gets its own.
    build_program_command_line(program_command_line, run_settings.program_path,
                               run_settings.run_arguments, argc > 1 ? argc - 1 : 0, argv + 1);

    STARTUPINFOW startup = startup_with_own_standard_handles();
    SetConsoleCtrlHandler(leave_interrupts_to_the_program, TRUE);
    UniqueProcessInformation created;
    if (!create_process_retrying(run_settings.program_path, program_command_line.text, nullptr,
                                 nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup,
                                 created.put())) {
        return report_failure("Error, couldn't launch program", run_settings.program_path,
                              GetLastError());
    }
    UniqueHandle program = created.take_process();
    created.reset();
    WaitForSingleObject(program.get(), INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(program.get(), &exit_code)) {
        exit_code = 1;
    }
    return static_cast<int>(exit_code);
}
