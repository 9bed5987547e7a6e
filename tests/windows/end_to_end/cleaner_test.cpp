// The cleaner: a run of many files passes the exit code on while a cleaner removes its
// directory; a killed cleaner leaves the directory to the sweep of the next run; and the
// cleaner started by hand, with values and a temp folder of an attacker's choosing, removes
// nothing but a run directory that no live run holds.

#include "platform/unique_handle.h"
#include "tests/windows/support/process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <charconv>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

ProcessResult run_launcher(const wchar_t* name, const std::vector<std::wstring>& arguments,
                           const ProcessOptions& options) {
    return run_launcher_process(launcher_path(name), launcher_command_line(name, arguments),
                                options);
}

// The cleaner of a gated launcher's run, once it waits at its gate. The run went in job, which
// holds the launcher and every process that it started, the cleaner too: the wait ends when the
// cleaner has written its id, or when nothing of the run is left to write it. The id is taken
// only for a process in the job, as one read from a file may name another process. Empty, with
// the test failed, when there is no such cleaner.
UniqueHandle cleaner_at_gate(const std::wstring& gate, HANDLE job) {
    const std::wstring pid_file = gate + L"\\cleaner.pid";
    while (!path_exists(pid_file)) {
        const DWORD alive = processes_in_job(job);
        if (alive == 0xFFFFFFFF) {
            ADD_FAILURE() << "the run's job cannot be asked: " << GetLastError();
            return UniqueHandle();
        }
        // The file is looked at once more: the cleaner may have written it before it ended.
        if (alive == 0 && !path_exists(pid_file)) {
            ADD_FAILURE() << "the run's processes ended, and no cleaner came to the gate";
            return UniqueHandle();
        }
        Sleep(10);
    }
    // The file has its name once it is whole, but the rename that gave it the name holds it
    // open for deletion until the renaming call returns: a reader that does not share deletion
    // is refused in that moment.
    const std::string text =
        read_file(pid_file, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    DWORD id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        ADD_FAILURE() << "cleaner.pid holds \"" << text << "\", not a process id";
        return UniqueHandle();
    }
    UniqueHandle cleaner(
        OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, id));
    BOOL in_job = FALSE;
    if (!cleaner || !IsProcessInJob(cleaner.get(), job, &in_job) || !in_job) {
        ADD_FAILURE() << "process " << id << " of cleaner.pid is no process of the run";
        return UniqueHandle();
    }
    return cleaner;
}

// A run of e2e_many_gated in place and in job, ended with exit code 7, whose cleaner now waits
// at the gate; the run directory's path goes to directory.
UniqueHandle run_until_cleaner_waits(const RunPlace& place, const ScratchDirectory& gate,
                                     HANDLE job, std::wstring& directory) {
    ProcessOptions options = place.options();
    options.environment.push_back({L"BRUVIK_TEST_CLEANER_GATE", gate.path()});
    options.timeout_ms = 300000;
    options.job = job;
    const ProcessResult result = run_launcher(L"e2e_many_gated", {L"exit", L"7"}, options);
    EXPECT_EQ(result.exit_code, 7u) << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    UniqueHandle cleaner = cleaner_at_gate(gate.path(), job);
    EXPECT_TRUE(cleaner);
    const std::set<std::wstring> entries = directory_entries(place.temp());
    EXPECT_EQ(entries.size(), 1u);
    directory = entries.empty() ? L"" : place.temp() + L"\\" + *entries.begin();
    return cleaner;
}

} // namespace

// The caller has the exit code while the cleaner has not yet removed a file: the directory is
// whole when the launcher has ended, and goes once the cleaner goes on. Nothing else changes.
TEST(Cleaner, ExitCodeComesBeforeTheRemovalAndTheDirectoryGoesAfter) {
    RunPlace place;
    ScratchDirectory gate;
    const UniqueHandle job(make_run_job());
    ASSERT_TRUE(job);
    std::wstring directory;
    const UniqueHandle cleaner = run_until_cleaner_waits(place, gate, job.get(), directory);
    ASSERT_TRUE(cleaner);
    EXPECT_EQ(WaitForSingleObject(cleaner.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(read_file(directory + L"\\p49\\m39.txt").empty(), false);
    EXPECT_TRUE(path_exists(directory + L"\\main.dll"));

    write_file(gate.path() + L"\\open", "");
    // The cleaner ends by itself once it has removed what it may, or refused to.
    ASSERT_EQ(WaitForSingleObject(cleaner.get(), INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(cleaner.get(), &code));
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(path_exists(directory));
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}

// A cleaner killed before it removed anything leaves the whole directory; once it is old, the
// next run's sweep takes it while that run's application waits for the temp folder to hold
// nothing but its own directory.
TEST(Cleaner, KilledCleanersDirectoryIsSweptByTheNextRun) {
    RunPlace place;
    ScratchDirectory gate;
    const UniqueHandle job(make_run_job());
    ASSERT_TRUE(job);
    std::wstring directory;
    const UniqueHandle cleaner = run_until_cleaner_waits(place, gate, job.get(), directory);
    ASSERT_TRUE(cleaner);
    ASSERT_TRUE(TerminateProcess(cleaner.get(), 9));
    ASSERT_EQ(WaitForSingleObject(cleaner.get(), INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_TRUE(path_exists(directory + L"\\p49\\m39.txt"));
    make_old(directory);

    // However long the sweep takes under load: the application waits for its end, and the job
    // ends the run with the test.
    ProcessOptions next_options = place.options();
    next_options.job = job.get();
    next_options.timeout_ms = INFINITE;
    const ProcessResult next = run_launcher(L"e2e_app", {L"until_alone", L"5"}, next_options);
    EXPECT_EQ(next.exit_code, 5u) << next.standard_output << next.standard_error;
    EXPECT_FALSE(path_exists(directory));
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
}

// From 100 unpacked files on, a run hands its removal to a cleaner: its directory is still
// whole when the launcher has ended (the cleaner waits at its gate), and goes once the cleaner
// goes on. A run of 99 files has removed its directory itself when it ends, and starts no
// cleaner.
TEST(Cleaner, RunsOfAHundredFilesOrMoreHandTheirRemovalToACleaner) {
    const struct {
        const wchar_t* launcher;
        bool cleaner;
    } cases[] = {
        {L"e2e_files_99_gated", false},
        {L"e2e_files_100_gated", true},
        {L"e2e_files_101_gated", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.launcher));
        RunPlace place;
        ScratchDirectory gate;
        const UniqueHandle job(make_run_job());
        ASSERT_TRUE(job);
        ProcessOptions options = place.options();
        options.environment.push_back({L"BRUVIK_TEST_CLEANER_GATE", gate.path()});
        options.job = job.get();
        const ProcessResult result = run_launcher(c.launcher, {L"exit", L"7"}, options);
        EXPECT_EQ(result.exit_code, 7u) << result.standard_error;
        const std::set<std::wstring> entries = directory_entries(place.temp());
        if (!c.cleaner) {
            EXPECT_EQ(entries, std::set<std::wstring>{});
            EXPECT_FALSE(path_exists(gate.path() + L"\\cleaner.pid"));
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        const std::wstring directory = place.temp() + L"\\" + *entries.begin();
        EXPECT_TRUE(path_exists(directory + L"\\main.dll"));
        const UniqueHandle cleaner = cleaner_at_gate(gate.path(), job.get());
        ASSERT_TRUE(cleaner);
        write_file(gate.path() + L"\\open", "");
        ASSERT_EQ(WaitForSingleObject(cleaner.get(), INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_FALSE(path_exists(directory));
        place.expect_current_directory_untouched();
    }
}

namespace {

// What a case puts at the name that its values lead to.
enum class Target { folder, link_to_victim, file };

// Runs the launcher as a cleaner, the way an attacker starts it: the role's variable, the given
// values (absent when empty) and the temp folder of place.
ProcessResult run_cleaner_by_hand(const RunPlace& place, const std::wstring& parent,
                                  const std::wstring& time_us, const std::wstring& random) {
    ProcessOptions options = place.options();
    const auto value = [](const std::wstring& text) {
        return text.empty() ? std::optional<std::wstring>() : std::optional<std::wstring>(text);
    };
    options.environment.push_back({L"BRUVIK_ONEFILE_CLEANER", L"1"});
    options.environment.push_back({L"BRUVIK_ONEFILE_PARENT", value(parent)});
    options.environment.push_back({L"BRUVIK_ONEFILE_TIME_US", value(time_us)});
    options.environment.push_back({L"BRUVIK_ONEFILE_RANDOM", value(random)});
    return run_launcher_process(launcher_path(L"e2e_app"),
                                launcher_command_line(L"e2e_app", {L"report"}), options);
}

} // namespace

// Whatever values it is given, a cleaner names only a directory of the run form in the temp
// folder, and removes it only when it is a plain directory that no live run holds: every case
// but the last leaves the victim folder, the name it was led to and the current directory as
// they were, and runs no application.
TEST(Cleaner, StartedByHandItRemovesNothingButAFreeRunDirectory) {
    const struct {
        const char* what;
        const wchar_t* parent;
        const wchar_t* time_us;
        const wchar_t* random;
        const wchar_t* name; // what is made in the temp folder, where the values would lead
        Target target;
        DWORD exit_code;
        bool removed;
    } cases[] = {
        {"a traversal in RANDOM", L"0", L"000000", L"a\\..\\victim", L"victim", Target::folder, 2,
         false},
        {"a traversal in PARENT", L"0\\..\\victim", L"000000", L"AAAAAAAAAAA",
         L"victim_000000_AAAAAAAAAAA", Target::folder, 2, false},
        {"five digits of TIME_US", L"0", L"00000", L"AAAAAAAAAAA", L"onefile_0_00000_AAAAAAAAAAA",
         Target::folder, 2, false},
        {"twelve units of RANDOM", L"0", L"000000", L"AAAAAAAAAAAA",
         L"onefile_0_000000_AAAAAAAAAAAA", Target::folder, 2, false},
        {"a non-base64url unit in RANDOM", L"0", L"000000", L"AAAAAAAAAA.",
         L"onefile_0_000000_AAAAAAAAAA.", Target::folder, 2, false},
        {"no values at all", L"", L"", L"", L"onefile_0_000000_AAAAAAAAAAA", Target::folder, 2,
         false},
        {"a link of the run form", L"0", L"000000", L"AAAAAAAAAAA", L"onefile_0_000000_AAAAAAAAAAA",
         Target::link_to_victim, 2, false},
        {"a file of the run form", L"0", L"000000", L"AAAAAAAAAAA", L"onefile_0_000000_AAAAAAAAAAA",
         Target::file, 2, false},
        {"a free run directory", L"0", L"000000", L"AAAAAAAAAAA", L"onefile_0_000000_AAAAAAAAAAA",
         Target::folder, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunPlace place;
        const std::wstring victim = place.aside(L"victim");
        ASSERT_TRUE(CreateDirectoryW(victim.c_str(), nullptr));
        write_file(victim + L"\\keep.txt", "victim");
        const std::wstring target = place.temp() + L"\\" + c.name;
        switch (c.target) {
        case Target::folder:
            ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
            write_file(target + L"\\main.dll", "MZ");
            break;
        case Target::link_to_victim:
            ASSERT_TRUE(make_directory_link(target, victim));
            break;
        case Target::file:
            write_file(target, "a file");
            break;
        }

        const ProcessResult result = run_cleaner_by_hand(place, c.parent, c.time_us, c.random);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(read_file(victim + L"\\keep.txt"), "victim");
        EXPECT_EQ(path_exists(target), !c.removed);
        if (c.target == Target::folder && !c.removed) {
            EXPECT_EQ(read_file(target + L"\\main.dll"), "MZ");
        }
        if (c.target == Target::link_to_victim) {
            EXPECT_TRUE(remove_directory_link(target));
        }
    }
}

// The directory of a live run, named by that run's own values, stays: the cleaner waits for
// the parent that the values name (for as long as its bound allows), then finds the directory
// held and leaves it. The run goes on, ends with its own code and removes its directory itself.
TEST(Cleaner, StartedByHandItLeavesTheDirectoryOfALiveRun) {
    RunPlace place;
    ProcessResult live;
    std::thread live_run([&] {
        live = run_launcher(L"e2e_app", {L"hold", L"20000", L"7"}, place.options());
    });
    std::wstring directory;
    for (int poll = 0; poll < 600 && directory.empty(); ++poll) {
        for (const std::wstring& name : directory_entries(place.temp())) {
            if (path_exists(place.temp() + L"\\" + name + L"\\main.dll")) {
                directory = name;
            }
        }
        Sleep(100);
    }
    ASSERT_FALSE(directory.empty());
    // onefile_PID_TIME_RANDOM
    const std::size_t first = directory.find(L'_');
    const std::size_t second = directory.find(L'_', first + 1);
    const std::size_t third = directory.find(L'_', second + 1);
    const ProcessResult result = run_cleaner_by_hand(
        place, directory.substr(first + 1, second - first - 1),
        directory.substr(second + 1, third - second - 1), directory.substr(third + 1));
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_TRUE(path_exists(place.temp() + L"\\" + directory + L"\\main.dll"));

    live_run.join();
    EXPECT_EQ(live.exit_code, 7u) << live.standard_error;
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
}
