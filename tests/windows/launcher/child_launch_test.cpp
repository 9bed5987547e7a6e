#include "launcher/child_launch.h"
#include "launcher/command_line.h"

#include "launcher/launcher_state.h"
#include "launcher/cleanup.h"
#include "platform/run_stop.h"
#include "platform/unique_handle.h"
#include "tests/windows/launcher/child_launch_echo.h"
#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/process.h"
#include "tests/windows/support/report_failure.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

// The run's state: the one that the console handler reaches, for the scenarios of a console
// event.
LauncherState& state = console_reached_state();

// The scenario's one child launch, as the parent's run owns it.
ChildLaunch launch;

// The child's exit code, or the launcher's report of a failed launch.
int launched_child() {
    int exit_code = 0;
    report_failure(launch_child(state, launch, exit_code));
    return exit_code;
}

} // namespace

namespace {

// What append_argument writes for one argument on its own.
std::wstring quoted(const std::wstring& argument) {
    launch.child_command_line[0] = L'\0';
    append_argument(launch.child_command_line, argument.c_str());
    return launch.child_command_line;
}

ProcessOptions echo_options(const std::wstring& launch_path = echo_path()) {
    ProcessOptions options;
    options.environment = {{L"BRUVIK_TEST_LAUNCH_PATH", launch_path},
                           {L"BRUVIK_TEST_CHILD_EXIT", std::nullopt},
                           {L"BRUVIK_TEST_CHILD_SLEEP_MS", std::nullopt},
                           {L"BRUVIK_TEST_CHILD_LEVEL", std::nullopt}};
    return options;
}

// The scenarios start the program the test names instead of themselves: launch_child uses
// launch_path as it finds it. The environment variable reaches the child too, which ignores it.
bool take_launch_path() {
    const DWORD length = GetEnvironmentVariableW(L"BRUVIK_TEST_LAUNCH_PATH", launch.launch_path,
                                                 launch_path_capacity);
    launch.launch_path_known = true;
    return length > 0 && length < launch_path_capacity;
}

} // namespace

SCENARIO(launch_echo) {
    if (!take_launch_path()) {
        return 120;
    }
    const int exit_code = launched_child();
    if (state.child_process.load() != nullptr) {
        std::fputs("child_process still set", stderr);
    }
    return exit_code;
}

SCENARIO(launch_echo_to_file) {
    if (!take_launch_path()) {
        return 120;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    UniqueFileHandle file(CreateFileW(scenario_argument(0), GENERIC_WRITE, FILE_SHARE_READ,
                                      &inheritable, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return 121;
    }
    SetStdHandle(STD_OUTPUT_HANDLE, file.get());
    return launched_child();
}

namespace {
BOOL WINAPI failing_get_exit_code_process(HANDLE, LPDWORD) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
} // namespace

SCENARIO(launch_echo_exit_code_unreadable) {
    ImportHook hook("kernel32.dll", "GetExitCodeProcess", (void*)&failing_get_exit_code_process);
    if (!take_launch_path()) {
        return 120;
    }
    return launched_child();
}

namespace {
ImportHook* scripted_start_hook = nullptr;
int starts_to_fail = 0;
DWORD start_error = 0;

// Reports each start as the launcher asks for it, then fails the first starts_to_fail of them
// with start_error. Lines go to standard error before the child runs, so they come first.
BOOL WINAPI scripted_create_process(const wchar_t* application, wchar_t* command_line,
                                    SECURITY_ATTRIBUTES* process_attributes,
                                    SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles,
                                    DWORD creation_flags, void* environment,
                                    const wchar_t* current_directory, STARTUPINFOW* startup,
                                    PROCESS_INFORMATION* created) {
    const bool own_handles = startup->hStdInput == GetStdHandle(STD_INPUT_HANDLE) &&
                             startup->hStdOutput == GetStdHandle(STD_OUTPUT_HANDLE) &&
                             startup->hStdError == GetStdHandle(STD_ERROR_HANDLE);
    std::fprintf(stderr, "CreateProcessW inherit %d flags 0x%lx standard handles %s\n",
                 inherit_handles, startup->dwFlags, own_handles ? "own" : "other");
    std::fflush(stderr);
    if (starts_to_fail > 0) {
        --starts_to_fail;
        SetLastError(start_error);
        return FALSE;
    }
    return scripted_start_hook->original<decltype(&CreateProcessW)>()(
        application, command_line, process_attributes, thread_attributes, inherit_handles,
        creation_flags, environment, current_directory, startup, created);
}

ImportHook* sleep_hook = nullptr;

// A pause between two starts must not stand between a failed start and its report.
void WINAPI reported_sleep(DWORD ms) {
    std::fprintf(stderr, "Sleep %lu\n", ms);
    std::fflush(stderr);
    sleep_hook->original<decltype(&Sleep)>()(ms);
    SetLastError(ERROR_SUCCESS);
}
} // namespace

// Arguments: how many starts fail, and with which error.
SCENARIO(launch_echo_with_failing_starts) {
    if (!take_launch_path()) {
        return 120;
    }
    starts_to_fail = static_cast<int>(std::wcstoul(scenario_argument(0), nullptr, 10));
    start_error = std::wcstoul(scenario_argument(1), nullptr, 10);
    ImportHook create_process("kernel32.dll", "CreateProcessW", (void*)&scripted_create_process);
    scripted_start_hook = &create_process;
    ImportHook sleep("kernel32.dll", "Sleep", (void*)&reported_sleep);
    sleep_hook = &sleep;
    return launched_child();
}

// With launch_path not known the scenario starts this executable again; the second instance only
// reports the command line it was given.
SCENARIO(launch_self) {
    if (GetEnvironmentVariableW(L"BRUVIK_TEST_CHILD_LEVEL", nullptr, 0) != 0) {
        std::fputs(narrow(GetCommandLineW()).c_str(), stdout);
        return 0;
    }
    SetEnvironmentVariableW(L"BRUVIK_TEST_CHILD_LEVEL", L"1");
    return launched_child();
}

namespace {
DWORD WINAPI failing_get_module_file_name(HMODULE, LPWSTR, DWORD) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}
} // namespace

SCENARIO(launch_without_module_path) {
    if (GetEnvironmentVariableW(L"BRUVIK_TEST_CHILD_LEVEL", nullptr, 0) != 0) {
        return 99; // the hook did not take: this instance was started all the same
    }
    SetEnvironmentVariableW(L"BRUVIK_TEST_CHILD_LEVEL", L"1");
    ImportHook hook("kernel32.dll", "GetModuleFileNameW", (void*)&failing_get_module_file_name);
    return launched_child();
}

namespace {
ImportHook* close_handle_hook = nullptr;
std::atomic<int> failed_closes{0};

BOOL WINAPI checked_close_handle(HANDLE handle) {
    const BOOL closed = close_handle_hook->original<decltype(&CloseHandle)>()(handle);
    if (!closed) {
        ++failed_closes;
    }
    return closed;
}
} // namespace

// A console event while the main thread waits for the child: the handler's thread ends the
// child and deletes the directory, the main thread reads the exit code and cleans up again.
SCENARIO(launch_with_console_event) {
    if (!take_launch_path()) {
        return 120;
    }
    std::wcscpy(state.target_dir, scenario_argument(0));
    state.cleanup_armed = true;
    ImportHook hook("kernel32.dll", "CloseHandle", (void*)&checked_close_handle);
    close_handle_hook = &hook;

    BOOL handled = TRUE;
    std::thread console([&handled] {
        while (state.child_process.load() == nullptr) {
            Sleep(1);
        }
        handled = console_ctrl_handler(CTRL_C_EVENT);
    });
    const int exit_code = launched_child();
    console.join();
    if (handled) {
        std::fputs(" handler returned TRUE", stderr);
    }
    if (failed_closes != 0) {
        std::fputs(" a handle was closed that was not open", stderr);
    }
    return exit_code;
}

namespace {
// The console event's own thread in the scenarios below: after the handler it reports what it
// found and ends the process, as the default handler would.
void console_event_then_exit(const std::atomic<bool>* child_created) {
    const BOOL handled = console_ctrl_handler(CTRL_C_EVENT);
    std::printf("handler returned %s; main thread %s; child %s; child_process %s\n",
                handled ? "TRUE" : "FALSE", state.stop.main_thread_working ? "working" : "settled",
                child_created == nullptr ? "-"
                : *child_created         ? "created"
                                         : "not created",
                state.child_process.load() == nullptr ? "none" : "set");
    std::fflush(stdout);
    ExitProcess(0);
}
} // namespace

// A console event before the child's start: the main thread stops where it would create the
// child, so nothing is started, and the handler returns only then.
SCENARIO(launch_after_console_event) {
    if (!take_launch_path()) {
        return 120;
    }
    begin_stoppable_run(state.stop);
    std::thread(console_event_then_exit, nullptr).detach();
    while (!state.stop.requested.load()) {
        Sleep(1);
    }
    launched_child();
    return 122; // the main thread never gets here
}

namespace {
ImportHook* create_process_hook = nullptr;
std::atomic<bool> child_created{false};

// The child exists, suspended, but CreateProcessW has not yet returned: the console event
// comes now, and its handler must wait.
BOOL WINAPI slow_create_process(LPCWSTR application, LPWSTR command_line,
                                LPSECURITY_ATTRIBUTES process_attributes,
                                LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit, DWORD flags,
                                LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                LPPROCESS_INFORMATION created) {
    const BOOL ok = create_process_hook->original<decltype(&CreateProcessW)>()(
        application, command_line, process_attributes, thread_attributes, inherit, flags,
        environment, directory, startup, created);
    std::thread(console_event_then_exit, &child_created).detach();
    while (!state.stop.requested.load()) {
        Sleep(1);
    }
    Sleep(300);
    child_created = true;
    return ok;
}
} // namespace

// A console event while the child is being created: the handler waits until it runs with its
// handle published, then treats it as a running child (waits for it to end).
SCENARIO(console_event_while_creating_the_child) {
    if (!take_launch_path()) {
        return 120;
    }
    ImportHook hook("kernel32.dll", "CreateProcessW", (void*)&slow_create_process);
    create_process_hook = &hook;
    begin_stoppable_run(state.stop);
    launched_child();
    Sleep(INFINITE); // the handler's thread ends the process
    return 122;
}

// The launch path holds a blank, so the child's first argument is quoted as well.
TEST(LaunchChild, ChildGetsTheArgumentsAndTheStandardHandles) {
    ScratchDirectory scratch;
    const std::wstring directory = scratch.path() + L"\\dir with blank";
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
    const std::wstring program = directory + L"\\child_launch_echo.exe";
    ASSERT_TRUE(CopyFileW(echo_path().c_str(), program.c_str(), TRUE));

    ProcessOptions options = echo_options(program);
    options.standard_input = "from the parent's input";
    const ProcessResult result =
        run_scenario("launch_echo", options, L"open \"My File.txt\" \"\" last");
    EXPECT_EQ(result.exit_code, 0u);
    const EchoReport report = parse_echo(result.standard_output);
    EXPECT_EQ(report.command_line,
              L"\"" + program + L"\" --scenario launch_echo open \"My File.txt\" \"\" last");
    EXPECT_EQ(report.arguments, (Arguments{program, L"--scenario", L"launch_echo", L"open",
                                           L"My File.txt", L"", L"last"}));
    EXPECT_EQ(result.standard_error, "input:from the parent's input");
}

TEST(LaunchChild, ChildWritesToTheFileTheParentsOutputGoesTo) {
    ScratchDirectory scratch;
    const std::wstring file = scratch.path() + L"\\output.txt";
    const ProcessResult result =
        run_scenario("launch_echo_to_file", echo_options(), L"\"" + file + L"\"");
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.standard_output, "");
    const EchoReport report = parse_echo(read_file(file));
    EXPECT_EQ(report.arguments,
              (Arguments{echo_path(), L"--scenario", L"launch_echo_to_file", file}));
}

TEST(LaunchChild, PassesTheChildsExitCodeOnWithAll32Bits) {
    for (const DWORD code : {0x0u, 0x1u, 0x7FFFFFFFu, 0x80000005u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        ProcessOptions options = echo_options();
        options.environment.push_back({L"BRUVIK_TEST_CHILD_EXIT", std::to_wstring(code)});
        const ProcessResult result = run_scenario("launch_echo", options);
        EXPECT_EQ(result.exit_code, code);
        EXPECT_EQ(result.standard_error, "input:");
    }
}

TEST(LaunchChild, UnreadableExitCodeGivesOne) {
    ProcessOptions options = echo_options();
    options.environment.push_back({L"BRUVIK_TEST_CHILD_EXIT", L"5"});
    const ProcessResult result = run_scenario("launch_echo_exit_code_unreadable", options);
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.standard_error, "input:");
}

TEST(LaunchChild, StartsItsOwnModuleUnderItsFullPathWhateverNameItWasStartedBy) {
    const std::wstring own = test_binary_directory() + L"\\child_launch_test.exe";
    const ProcessResult result =
        run_process(own, L"child_launch_test --scenario launch_self x", echo_options());
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(widen(result.standard_output), quoted(own) + L" --scenario launch_self x");
}

TEST(LaunchChild, AbortsWithoutAModulePath) {
    const ProcessResult result = run_scenario("launch_without_module_path", echo_options());
    EXPECT_EQ(result.exit_code, 3u);
    EXPECT_EQ(result.standard_output, "");
}

TEST(LaunchChild, ChildThatCannotStartIsAFatalError) {
    ScratchDirectory scratch;
    const ProcessResult result =
        run_scenario("launch_echo", echo_options(scratch.path() + L"\\missing.exe"));
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error.rfind("Error, couldn't launch child ([Error 2] ", 0), 0u)
        << result.standard_error;
}

// The child inherits the three standard handles: the flag that lets it, and the handles
// themselves in the start-up information.
TEST(LaunchChild, StartsTheChildWithInheritedStandardHandles) {
    const ProcessResult result =
        run_scenario("launch_echo_with_failing_starts", echo_options(), L"0 0");
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.standard_error,
              "CreateProcessW inherit 1 flags 0x100 standard handles own\r\ninput:");
}

// Wine now and then fails a start with ERROR_INTERNAL_ERROR under load: such a start is made
// again, three attempts in all with a pause between two; any other error is reported at once.
TEST(LaunchChild, StartFailingWithInternalErrorIsMadeAgainThreeTimesAtMost) {
    const std::string start = "CreateProcessW inherit 1 flags 0x100 standard handles own\r\n";
    const std::string pause = "Sleep 100\r\n";
    const auto fatal = [](DWORD code) {
        return "Error, couldn't launch child ([Error " + std::to_string(code) + "] " +
               system_error_text(code) + ")\r\n";
    };
    const struct {
        int failing_starts;
        DWORD error;
        DWORD exit_code;
        std::string standard_error;
    } cases[] = {
        {1, ERROR_INTERNAL_ERROR, 7, start + pause + start + "input:"},
        {2, ERROR_INTERNAL_ERROR, 7, start + pause + start + pause + start + "input:"},
        {3, ERROR_INTERNAL_ERROR, 2,
         start + pause + start + pause + start + fatal(ERROR_INTERNAL_ERROR)},
        {1, ERROR_FILE_NOT_FOUND, 2, start + fatal(ERROR_FILE_NOT_FOUND)},
        {1, ERROR_ACCESS_DENIED, 2, start + fatal(ERROR_ACCESS_DENIED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failing_starts) + " failing with " + std::to_string(c.error));
        const CanaryDirectory current;
        ProcessOptions options = echo_options();
        options.environment.push_back({L"BRUVIK_TEST_CHILD_EXIT", L"7"});
        options.current_directory = current.path();
        const ProcessResult result =
            run_scenario("launch_echo_with_failing_starts", options,
                         std::to_wstring(c.failing_starts) + L" " + std::to_wstring(c.error));
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.standard_error, c.standard_error);
        EXPECT_TRUE(current.untouched());
    }
}

namespace {

// A command line of this executable under the one-unit name x, and the line of its child, which
// has the quoted echo path in place of x and child_length units in all.
struct CapacityCase {
    std::wstring line;
    std::wstring child_line;
};

std::wstring own_path() {
    return test_binary_directory() + L"\\child_launch_test.exe";
}

CapacityCase capacity_case(std::size_t child_length) {
    const std::wstring rest_start = L" --scenario launch_echo ";
    const std::wstring child_start = quoted(echo_path()) + rest_start;
    const std::wstring filler(child_length - child_start.size(), L'x');
    return {L"x" + rest_start + filler, child_start + filler};
}

} // namespace

// The system passes on 32766 units of command line text at most (Wine silently drops the
// rest), so the launcher's limit is one unit below its buffer's capacity for text.
TEST(LaunchChild, LongestCommandLineTheSystemPassesOnReachesTheChildIntact) {
    const CapacityCase c = capacity_case(32766);
    ASSERT_EQ(c.child_line.size(), 32766u);
    ASSERT_LT(c.line.size(), 32766u);
    const ProcessResult result = run_process(own_path(), c.line, echo_options());
    EXPECT_EQ(result.exit_code, 0u);
    const std::wstring received = parse_echo(result.standard_output).command_line;
    EXPECT_EQ(received.size(), c.child_line.size());
    EXPECT_TRUE(received == c.child_line);
}

TEST(LaunchChild, LongerCommandLineAbortsBeforeStarting) {
    const CapacityCase c = capacity_case(32767);
    ASSERT_EQ(c.child_line.size(), 32767u);
    const ProcessResult result = run_process(own_path(), c.line, echo_options());
    EXPECT_EQ(result.exit_code, 3u);
    EXPECT_EQ(result.standard_output, "");
}

TEST(LaunchChild, ConsoleEventBeforeTheStartStartsNoChild) {
    ProcessOptions options = echo_options();
    options.timeout_ms = 60000;
    const ProcessResult result = run_scenario("launch_after_console_event", options);
    EXPECT_EQ(result.exit_code, 0u);
    // A child started all the same would have written its report to the same output.
    EXPECT_EQ(result.standard_output,
              "handler returned FALSE; main thread settled; child -; child_process none\r\n");
}

TEST(LaunchChild, ConsoleEventWhileTheChildIsCreatedWaitsForItsStartAndEnd) {
    ProcessOptions options = echo_options();
    options.timeout_ms = 60000;
    options.environment.push_back({L"BRUVIK_TEST_CHILD_SLEEP_MS", L"300"});
    const ProcessResult result = run_scenario("console_event_while_creating_the_child", options);
    EXPECT_EQ(result.exit_code, 0u);
    const EchoReport report = parse_echo(
        result.standard_output.substr(0, result.standard_output.find("handler returned")));
    EXPECT_EQ(report.arguments,
              (Arguments{echo_path(), L"--scenario", L"console_event_while_creating_the_child"}));
    EXPECT_NE(result.standard_output.find(
                  "handler returned FALSE; main thread settled; child created; child_process none"),
              std::string::npos)
        << result.standard_output;
    EXPECT_EQ(result.standard_error, "input:");
}

TEST(LaunchChild, ConsoleEventWhileWaitingEndsTheChildAndCleansUpOnce) {
    ScratchDirectory scratch;
    const std::wstring run = scratch.path() + L"\\run";
    ASSERT_TRUE(CreateDirectoryW(run.c_str(), nullptr));
    write_file(run + L"\\library.dll", "contents");
    ProcessOptions options = echo_options();
    options.environment.push_back({L"BRUVIK_TEST_CHILD_SLEEP_MS", L"600000"});
    options.environment.push_back({L"BRUVIK_TEST_CHILD_EXIT", L"7"});
    const ProcessResult result =
        run_scenario("launch_with_console_event", options, L"\"" + run + L"\"");
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.standard_error, "input:");
    EXPECT_FALSE(path_exists(run));
}
