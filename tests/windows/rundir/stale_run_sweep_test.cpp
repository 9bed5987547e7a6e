#include "rundir/stale_run_sweep.h"

#include "rundir/run_directory_hold.h"
#include "platform/unique_handle.h"
#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StaleRunSweep, KnowsTheNamesOfRunDirectories) {
    struct Case {
        const wchar_t* name;
        bool run;
    };
    const Case cases[] = {
        {L"onefile_4660_042000_IQHFT9HQGrI", true},
        {L"onefile_1_000000_-_-_-_-_-_-", true},
        {L"onefile__042000_IQHFT9HQGrI", false},      // no process id
        {L"onefile_4660_04200_IQHFT9HQGrI", false},   // five digits
        {L"onefile_4660_0420000_IQHFT9HQGrI", false}, // seven digits
        {L"onefile_4660_042000_IQHFT9HQGr", false},   // ten characters
        {L"onefile_4660_042000_IQHFT9HQGrIx", false}, // twelve
        {L"onefile_4660_042000_IQHFT9HQG.I", false},  // not base64url
        {L"onefile_x660_042000_IQHFT9HQGrI", false},
        {L"Onefile_4660_042000_IQHFT9HQGrI", false},
        {L"onefile_swept_12_0", false},
        {L"other_4660_042000_IQHFT9HQGrI", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_run_directory_name(c.name), c.run) << narrow(c.name);
    }
}

void make_folder(const std::wstring& path) {
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << narrow(path);
}

// A stale run's tree: nested folders, a read-only file.
void make_stale_tree(const std::wstring& root) {
    make_folder(root);
    make_folder(root + L"\\sub");
    make_folder(root + L"\\sub\\deep");
    write_file(root + L"\\main.dll", "MZ");
    write_file(root + L"\\sub\\deep\\data.txt", "data");
    write_file(root + L"\\sub\\locked.txt", "read-only");
    SetFileAttributesW((root + L"\\sub\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    make_old(root + L"\\sub\\deep");
    make_old(root + L"\\sub");
    make_old(root);
}

SCENARIO(sweep_now) {
    sweep_stale_runs(scenario_argument(0));
    return 0;
}

TEST(StaleRunSweep, RemovesWhatNoLiveRunHoldsAndNothingElse) {
    ScratchDirectory temp;
    const std::wstring dir = temp.path() + L"\\";
    const std::wstring own = dir + L"onefile_1_000000_OWNOWNOWNOW";
    const std::vector<std::wstring> stale = {dir + L"onefile_4660_042000_IQHFT9HQGrI",
                                             dir + L"onefile_17_999999_-_-_-_-_-_-",
                                             dir + L"onefile_swept_99_0"};
    for (const std::wstring& path : stale) {
        make_stale_tree(path);
    }
    // What stays: the run's own directory, one a live run holds, one too young to tell, an
    // unrelated folder, a file that has a run's name.
    make_stale_tree(own);
    const std::wstring held = dir + L"onefile_4661_000001_HELDHELDHEL";
    make_stale_tree(held);
    const std::wstring young = dir + L"onefile_4662_000002_YOUNGYOUNGY";
    make_folder(young);
    write_file(young + L"\\main.dll", "MZ");
    const std::wstring unrelated = dir + L"onefile_other";
    make_stale_tree(unrelated);
    const std::wstring file = dir + L"onefile_4663_000003_AFILEAFILEA";
    write_file(file, "not a directory");
    make_old(file);
    write_file(dir + L"canary.txt", "canary");

    {
        UniqueFileHandle hold(hold_run_directory(held.c_str()));
        ASSERT_TRUE(hold);
        const ProcessResult result = run_scenario("sweep_now", {}, L"\"" + own + L"\"");
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.standard_error, "");
    }

    for (const std::wstring& path : stale) {
        EXPECT_FALSE(path_exists(path)) << narrow(path);
    }
    for (const std::wstring& path : {own, held, unrelated}) {
        EXPECT_EQ(read_file(path + L"\\sub\\deep\\data.txt"), "data") << narrow(path);
    }
    EXPECT_EQ(read_file(young + L"\\main.dll"), "MZ");
    EXPECT_EQ(read_file(file), "not a directory");
    EXPECT_EQ(read_file(dir + L"canary.txt"), "canary");
    // Nothing renamed was left behind.
    WIN32_FIND_DATAW found;
    UniqueFindHandle search(FindFirstFileW((dir + L"onefile_swept_*").c_str(), &found));
    EXPECT_FALSE(search);
    for (const std::wstring& path : {own, held, unrelated}) {
        SetFileAttributesW((path + L"\\sub\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

// A sweep that cannot finish keeps nobody waiting: the process ends with its own code while
// the sweep's thread is stuck in a rename.
HANDLE rename_entered;
// The rename goes through the native call, on the candidate's handle.
LONG WINAPI stuck_move(HANDLE, void*, void*, ULONG, int) {
    SetEvent(rename_entered);
    Sleep(INFINITE);
    return static_cast<LONG>(0xC0000001); // STATUS_UNSUCCESSFUL
}

SCENARIO(sweep_stuck) {
    rename_entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static ImportHook hook("ntdll.dll", "NtSetInformationFile",
                           reinterpret_cast<void*>(&stuck_move));
    start_stale_run_sweep(scenario_argument(0));
    if (WaitForSingleObject(rename_entered, 30000) != WAIT_OBJECT_0) {
        return 1;
    }
    return 7;
}

TEST(StaleRunSweep, UnfinishedSweepDoesNotHoldUpTheExit) {
    ScratchDirectory temp;
    make_stale_tree(temp.path() + L"\\onefile_4660_042000_IQHFT9HQGrI");
    ProcessOptions options;
    options.timeout_ms = 60000;
    const ProcessResult result = run_scenario(
        "sweep_stuck", options, L"\"" + temp.path() + L"\\onefile_1_000000_OWNOWNOWNOW\"");
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 7u);
    EXPECT_EQ(read_file(temp.path() + L"\\onefile_4660_042000_IQHFT9HQGrI\\sub\\deep\\data.txt"),
              "data");
    SetFileAttributesW(
        (temp.path() + L"\\onefile_4660_042000_IQHFT9HQGrI\\sub\\locked.txt").c_str(),
        FILE_ATTRIBUTE_NORMAL);
}

} // namespace
