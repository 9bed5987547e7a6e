// A launcher made by the build tool, interrupted from its console at points from its start to
// its application's run. It is built from a large folder (e2e_large: main.dll, then f00.bin to
// f39.bin of 8 MiB each, then 2,000 small files), so that its unpacking takes a while. Whatever the
// point, afterwards no process of the run is alive, the run directory is gone and nothing else has
// changed: the canary in the current directory is intact and the temporary directory is empty. An
// interrupt that comes before the child's start leaves the application unstarted.

#include "tests/windows/support/process.h"
#include "tests/windows/support/scenario.h"

#include "platform/process_start.h"
#include "platform/unique_handle.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

// The run directory below temp, or empty while there is none.
std::wstring find_run_directory(const std::wstring& temp) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((temp + L"\\onefile_*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return L"";
    }
    FindClose(search);
    return temp + L"\\" + found.cFileName;
}

// The processes attached to this process's console, this one included.
DWORD console_processes() {
    DWORD list[16];
    return GetConsoleProcessList(list, 16);
}

std::wstring quoted(const std::wstring& path) {
    return L"\"" + path + L"\"";
}

} // namespace

// Starts e2e_large from an own console with "ready FILE", sends the interrupt once the point is
// reached and prints how many processes of the run were left. Arguments: the point and its
// value, the application's ready file, the temporary directory that the launcher was given.
//   console N      N ms after the launcher has attached to the console: the first moment at
//                  which an event can reach it
//   file N         once the run directory holds the file fN.bin, two digits
//   child N        N ms after a second process of the run has appeared
//   application 0  once the application has written its ready file
SCENARIO(interrupt_at) {
    const std::wstring point = scenario_argument(0);
    const unsigned long value = std::wcstoul(scenario_argument(1), nullptr, 10);
    const std::wstring ready = scenario_argument(2);
    const std::wstring temp = scenario_argument(3);
    wchar_t file[16];
    std::swprintf(file, 16, L"\\f%02lu.bin", value);

    const std::wstring program = test_binary_directory() + L"\\e2e_large.exe";
    RunProcesses processes;
    ULONGLONG since = 0;
    const auto reached = [&] {
        if (point == L"file") {
            const std::wstring run = find_run_directory(temp);
            return !run.empty() && path_exists(run + file);
        }
        if (point == L"application") {
            return path_exists(ready);
        }
        if (since == 0 &&
            (point == L"console" ? console_processes() >= 2 : processes.alive() >= 2)) {
            since = GetTickCount64();
        }
        return since != 0 && GetTickCount64() - since >= value;
    };
    const int failed_step = interrupt_from_own_console(
        program, quoted(program) + L" ready " + quoted(ready), reached, &processes);
    std::printf("left %lu\n", processes.left);
    return failed_step;
}

namespace {

enum class Application { never_started, may_have_started, started };

// Interrupts the launcher at the point with each value, repeats times, from a scratch current
// directory that holds a canary and with a temporary directory of its own.
void expect_clean_interrupts(const wchar_t* point, std::vector<unsigned long> values, int repeats,
                             Application application) {
    const std::string canary = "the user's own file\n";
    for (const unsigned long value : values) {
        for (int repeat = 0; repeat < repeats; ++repeat) {
            SCOPED_TRACE(narrow(point) + " " + std::to_string(value) + ", repeat " +
                         std::to_string(repeat));
            ScratchDirectory current;
            ScratchDirectory temp;
            ScratchDirectory observed;
            write_file(current.path() + L"\\canary.txt", canary);
            const std::wstring ready = observed.path() + L"\\ready.txt";
            ProcessOptions options;
            options.current_directory = current.path();
            options.environment = {{L"TMP", temp.path()}, {L"TEMP", temp.path()}};
            const ProcessResult result =
                run_scenario("interrupt_at", options,
                             std::wstring(point) + L" " + std::to_wstring(value) + L" " +
                                 quoted(ready) + L" " + quoted(temp.path()));

            EXPECT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
            EXPECT_EQ(result.standard_output, "left 0\r\n");
            EXPECT_EQ(directory_entries(temp.path()), std::set<std::wstring>{});
            EXPECT_EQ(directory_entries(current.path()), std::set<std::wstring>{L"canary.txt"});
            EXPECT_EQ(read_file(current.path() + L"\\canary.txt"), canary);
            if (application == Application::never_started) {
                EXPECT_EQ(directory_entries(observed.path()), std::set<std::wstring>{});
            } else if (application == Application::started) {
                EXPECT_TRUE(path_exists(ready));
            }
        }
    }
}

} // namespace

// Early in the run, around the start of the decoding. Not within the first few milliseconds
// after the launcher has joined the console: an event that Wine delivers while a new process is
// still in its loader's start-up, before any of the launcher's code runs, now and then leaves
// that process hanging inside Wine, or aborting in Wine's own heap ("malloc(): invalid size"),
// about once in a hundred interrupts here.
TEST(ConsoleInterrupt, RightAfterTheStartLeavesNothingAndNoApplicationStarts) {
    expect_clean_interrupts(L"console", {50, 100, 200}, 3, Application::never_started);
}

// After the first record (main.dll), and further into the files.
TEST(ConsoleInterrupt, DuringUnpackingLeavesNothingAndNoApplicationStarts) {
    expect_clean_interrupts(L"file", {0, 10, 20}, 3, Application::never_started);
}

// Around the end of the unpacking and the creation of the child: the application either never
// starts or is ended with the run.
TEST(ConsoleInterrupt, AtTheLastFileLeavesNothing) {
    expect_clean_interrupts(L"file", {39}, 4, Application::may_have_started);
}

TEST(ConsoleInterrupt, AroundTheChildsStartLeavesNothing) {
    expect_clean_interrupts(L"child", {0, 20}, 3, Application::may_have_started);
}

TEST(ConsoleInterrupt, WhileTheApplicationRunsEndsItAndLeavesNothing) {
    expect_clean_interrupts(L"application", {0}, 3, Application::started);
}

// The event can reach the child, which runs the application, and end it before the parent's
// handler has run: the parent then sees its child end first. Forced here by delivering the
// interrupt to the child alone, then to the parent if it is still there. Nothing of the run is
// left once its processes have ended, a cleaner that the parent may have handed the removal to
// included, and nothing else has changed.
SCENARIO(interrupt_child_first) {
    const std::wstring ready = scenario_argument(0);
    const std::wstring program = test_binary_directory() + L"\\e2e_large.exe";
    std::wstring command_line = quoted(program) + L" ready " + quoted(ready);
    RunProcesses processes;
    const UniqueHandle job(make_run_job());
    processes.job = job.get();
    const UniqueHandle launcher =
        job ? start_here_in_job(job.get(), program, command_line) : UniqueHandle();
    if (!launcher) {
        return 21;
    }
    const DWORD parent = GetProcessId(launcher.get());
    for (int poll = 0; !path_exists(ready); ++poll) {
        if (poll == 6000 || WaitForSingleObject(launcher.get(), 10) == WAIT_OBJECT_0) {
            return 22;
        }
    }
    if (!send_console_event_to(descendant_processes(parent), CTRL_C_EVENT)) {
        return 23;
    }
    if (WaitForSingleObject(launcher.get(), 0) == WAIT_TIMEOUT) {
        send_console_event_to({parent}, CTRL_C_EVENT);
    }
    if (WaitForSingleObject(launcher.get(), 60000) != WAIT_OBJECT_0) {
        return 24;
    }
    // What the run's processes do at their end, a cleaner's removal included, they do by
    // themselves.
    for (int poll = 0; processes.alive() != 0 && poll < 12000; ++poll) {
        Sleep(10);
    }
    std::printf("left %lu\n", processes.alive());
    return 0;
}

TEST(ConsoleInterrupt, EndingTheChildBeforeTheParentsHandlerLeavesNothing) {
    RunPlace place;
    const std::wstring ready = place.aside(L"ready.txt");
    const ProcessResult result =
        run_scenario("interrupt_child_first", place.options(), quoted(ready));
    EXPECT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    EXPECT_EQ(result.standard_output, "left 0\r\n");
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}
