// The runner library: the main library of a launcher built with `build --run PROGRAM`. Its
// run_code starts PROGRAM from the run directory with the launcher's arguments after the
// --run-args text, the standard handles and the current directory, waits for it and returns
// its exit code, all 32 bits. It links only system libraries, like the launcher.

#include "runner/program_command_line.h"
#include "runner/program_job.h"
#include "runner/run_settings.h"

#include "platform/process_start.h"
#include "platform/system_message.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The program while it runs, for the console handler's thread: the one thing of a run that the
// handler needs, and so the one that is the process's.
std::atomic<HANDLE> running_program{nullptr};

// What one start of the program works with. On the heap: more than an application's thread
// should be asked to give of its stack.
struct ProgramStart {
    wchar_t settings_path[record_path_capacity];
    RunSettings settings;
    ProgramCommandLine command_line;
};

// Ctrl+C and Ctrl+Break reach the program as well: it decides whether they end it. This process
// stays to pass on the exit code, and the launcher removes the run directory only once the
// program has ended and let go of its files. After a close, logoff or shutdown event the system
// ends this process once the handler returns, and the job would take the program with it: the
// handler waits, so that the program has the time that the system gives it for the event.
BOOL WINAPI leave_console_events_to_the_program(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        return TRUE;
    }
    if (const HANDLE program = running_program.load()) {
        WaitForSingleObject(program, INFINITE);
    }
    return FALSE;
}

// One line on standard error in the launcher's form, with the system's text for code; the
// system's "%1" in that text stands for path, so path is put there.
int report_failure(const char* message, const wchar_t* path, DWORD code) {
    const SystemMessage system_message(code);
    std::fprintf(stderr, "%s '%ls' ([Error %ld] ", message, path, static_cast<long>(code));
    for (const char* text = system_message.text(); *text != '\0';) {
        const char* insert = std::strstr(text, "%1");
        if (insert == nullptr) {
            std::fputs(text, stderr);
            break;
        }
        std::fprintf(stderr, "%.*s%ls", static_cast<int>(insert - text), text, path);
        text = insert + 2;
    }
    std::fputs(")\n", stderr);
    std::fflush(stderr);
    return 2;
}

} // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv,
                                              const wchar_t* library_path) {
    const std::unique_ptr<ProgramStart> start(new (std::nothrow) ProgramStart);
    if (!start) {
        std::abort(); // no memory, as for the launcher
    }
    RunSettings& run_settings = start->settings;
    if (!settings_path(library_path, start->settings_path)) {
        return report_failure("Error, couldn't read run settings.", library_path,
                              ERROR_FILENAME_EXCED_RANGE);
    }
    if (!read_run_settings(start->settings_path, library_path, run_settings)) {
        return report_failure("Error, couldn't read run settings.", start->settings_path,
                              GetLastError());
    }
    if (!take_image_run_arguments(run_settings)) {
        return report_failure("Error, couldn't read run settings.", argv[0], ERROR_INVALID_DATA);
    }
    // argv[0] is the launcher's path; the program gets its own. The run directory is where this
    // library was loaded from, whoever made it.
    ProgramCommandLine& program_command_line = start->command_line;
    build_program_command_line(
        program_command_line, run_settings.program_path, run_settings.run_arguments, library_path,
        run_directory_length(library_path), argc > 1 ? argc - 1 : 0, argv + 1);

    STARTUPINFOW startup = startup_with_own_standard_handles();
    SetConsoleCtrlHandler(leave_console_events_to_the_program, TRUE);
    ProgramJob job;
    UniqueProcessInformation created;
    // Suspended until it is in the job, so that nothing it starts escapes the job.
    if (!create_process_retrying(run_settings.program_path, program_command_line.text, nullptr,
                                 nullptr, TRUE, NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED, nullptr,
                                 nullptr, &startup, created.put())) {
        return report_failure("Error, couldn't launch program", run_settings.program_path,
                              GetLastError());
    }
    job.take(created.get().hProcess);
    ResumeThread(created.get().hThread);
    UniqueHandle program = created.take_process();
    created.reset();
    running_program.store(program.get());
    WaitForSingleObject(program.get(), INFINITE);
    running_program.store(nullptr);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(program.get(), &exit_code)) {
        exit_code = 1;
    }
    job.let_go();
    return static_cast<int>(exit_code);
}
