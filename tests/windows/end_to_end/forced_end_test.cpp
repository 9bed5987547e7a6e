// A launcher made by the build tool, ended from outside with TerminateProcess, as Task Manager's
// "End task" or a CI job's timeout ends the process that it started: at every moment of the run,
// per-run and cached, nothing of the run is left running and nothing writes afterwards. Each run
// goes in a job of the test's own, which counts the launcher and every process of the run; the
// launcher is in a job before its own then, so its job is a nested one. An application that
// starts itself again and ends normally still hands the run to the new instance.

#include "tests/windows/support/process.h"

#include "platform/unique_handle.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Whether done() holds within two minutes, looked at while the launcher runs; the bound only
// ends a test that has already failed.
template <typename Done>
bool within_two_minutes(Done done) {
    for (int poll = 0; poll < 12000; ++poll) {
        if (done()) {
            return true;
        }
        Sleep(10);
    }
    return done();
}

// The files of a run's application: READY once it runs, GO for it to go on, LATE when it has
// gone on. All outside the run's current and temporary directories.
struct Signals {
    explicit Signals(const RunPlace& place)
        : ready(place.aside(L"ready.txt")), go(place.aside(L"go.txt")),
          late(place.aside(L"late.txt")) {}
    std::wstring ready;
    std::wstring go;
    std::wstring late;
};

// Where the run's files are once the launcher has been ended.
enum class Left {
    // The run directory, which a later run's sweep takes: an ended parent removes nothing.
    run_directory,
    // The cache, whole and in place.
    cache,
};

} // namespace

// Each case ends the launcher once the application runs, lets the application go on (it would
// write LATE at once) and finds no process of the run left, LATE unwritten, the current
// directory as it was and in the temp folder only what the run leaves for later. The run
// directory left is no live run's: the sweep of the next run takes it once it is old. A launcher
// ended while it unpacks: EndToEnd.ParentEndedWhileUnpackingLeavesNoProcessRunning. Not ended
// while it is inside its CreateProcessW: under Wine the new process's Unix side, started by the
// creator, then hangs in its start-up for good, beyond the reach of any job.
TEST(ForcedEnd, EndingTheLauncherEndsEveryProcessOfTheRun) {
    const std::wstring sleeper = launcher_path(L"runner_program");
    const struct {
        const char* what;
        const wchar_t* launcher;
        const wchar_t* command;
        bool with_sleeper; // the program gets the path of a program to start beside it
        Left left;
    } cases[] = {
        {"while the application runs", L"e2e_app", L"late", false, Left::run_directory},
        {"while the application of a single-frame payload runs", L"e2e_app_single_frame", L"late",
         false, Left::run_directory},
        {"while an instance that the application started runs", L"e2e_app", L"again", false,
         Left::run_directory},
        {"while the --run program and a process that it started run", L"run_app", L"late", true,
         Left::run_directory},
        {"while the --run program of a cached start and its process run", L"run_app_cached",
         L"late", true, Left::cache},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunPlace place;
        const Signals signals(place);
        std::vector<std::wstring> arguments = {c.command, signals.ready, signals.go, signals.late};
        if (c.with_sleeper) {
            arguments.push_back(sleeper);
        }
        RunProcesses processes;
        processes.job = make_run_job();
        ASSERT_NE(processes.job, nullptr);
        const UniqueHandle job(processes.job);
        const UniqueHandle launcher =
            start_in_job(job.get(), launcher_path(c.launcher),
                         launcher_command_line(c.launcher, arguments), place.options());
        ASSERT_TRUE(launcher);

        ASSERT_TRUE(within_two_minutes([&] {
            return WaitForSingleObject(launcher.get(), 0) == WAIT_OBJECT_0 ||
                   path_exists(signals.ready);
        }));
        ASSERT_EQ(WaitForSingleObject(launcher.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "the launcher ended before its moment";
        ASSERT_TRUE(TerminateProcess(launcher.get(), 0xDEAD));
        ASSERT_EQ(WaitForSingleObject(launcher.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
        write_file(signals.go, "");

        EXPECT_TRUE(within_two_minutes([&] { return processes.alive() == 0; }))
            << processes.alive() << " processes of the run left";
        EXPECT_FALSE(path_exists(signals.late)) << "the application went on";
        place.expect_current_directory_untouched();
        const std::set<std::wstring> entries = directory_entries(place.temp());
        if (c.left == Left::cache) {
            EXPECT_EQ(entries, std::set<std::wstring>{L"cache"});
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        const std::wstring directory = place.temp() + L"\\" + *entries.begin();
        EXPECT_EQ(entries.begin()->rfind(L"onefile_", 0), 0u) << narrow(directory);
        make_old(directory);
        const ProcessResult next = run_launcher_process(
            launcher_path(L"e2e_app"),
            launcher_command_line(L"e2e_app", {L"until_gone", directory, L"7"}), place.options());
        EXPECT_EQ(next.exit_code, 7u) << next.standard_output << next.standard_error;
        EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    }
}

// An application that starts its own executable again and ends while that instance runs: the
// launcher ends normally with the first instance's exit code, and the new instance, still in
// the caller's job, goes on, writes its file and removes the run directory as the last to end.
TEST(ForcedEnd, AnInstanceThatTheApplicationStartedOutlivesANormalEnd) {
    RunPlace place;
    const Signals signals(place);
    RunProcesses processes;
    processes.job = make_run_job();
    ASSERT_NE(processes.job, nullptr);
    const UniqueHandle job(processes.job);
    const UniqueHandle launcher = start_in_job(
        job.get(), launcher_path(L"e2e_app"),
        launcher_command_line(L"e2e_app", {L"handoff", signals.ready, signals.go, signals.late}),
        place.options());
    ASSERT_TRUE(launcher);
    ASSERT_EQ(WaitForSingleObject(launcher.get(), 120000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(launcher.get(), &code));
    EXPECT_EQ(code, 0u);
    ASSERT_TRUE(path_exists(signals.ready));
    EXPECT_EQ(processes.alive(), 1u) << "the new instance alone runs on";
    const std::set<std::wstring> entries = directory_entries(place.temp());
    ASSERT_EQ(entries.size(), 1u);

    write_file(signals.go, "");
    EXPECT_TRUE(within_two_minutes([&] { return processes.alive() == 0; }));
    EXPECT_TRUE(path_exists(signals.late));
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}
