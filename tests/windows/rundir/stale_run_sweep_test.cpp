#include "rundir/stale_run_sweep.h"

#include "rundir/run_directory_hold.h"
#include "rundir/target_template.h"
#include "platform/unique_handle.h"
#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <set>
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
    start_stale_run_sweep(scenario_argument(0), template_last_name(default_target_template));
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

// Sets a directory's times a day ahead of now, as a wrong clock would.
void make_future(const std::wstring& path) {
    const UniqueFileHandle handle(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(handle);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ahead{};
    ahead.LowPart = now.dwLowDateTime;
    ahead.HighPart = now.dwHighDateTime;
    ahead.QuadPart += 24ull * 3600 * 10'000'000;
    const FILETIME time{ahead.LowPart, ahead.HighPart};
    ASSERT_TRUE(SetFileTime(handle.get(), &time, &time, &time));
}

// An outside folder that a sweep must never touch: files, a read-only one, and empty folders.
void make_outside(const std::wstring& outside) {
    make_folder(outside);
    make_folder(outside + L"\\empty");
    make_folder(outside + L"\\nested");
    make_folder(outside + L"\\nested\\empty too");
    write_file(outside + L"\\kept.txt", "outside");
    write_file(outside + L"\\nested\\deeper.txt", "outside, deeper");
}

testing::AssertionResult outside_intact(const std::wstring& outside) {
    for (const wchar_t* folder : {L"", L"\\empty", L"\\nested", L"\\nested\\empty too"}) {
        const DWORD attributes = GetFileAttributesW((outside + folder).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return testing::AssertionFailure() << narrow(outside + folder) << " is gone";
        }
    }
    if (read_file(outside + L"\\kept.txt") != "outside" ||
        read_file(outside + L"\\nested\\deeper.txt") != "outside, deeper") {
        return testing::AssertionFailure() << "a file of " << narrow(outside) << " is gone";
    }
    return testing::AssertionSuccess();
}

std::vector<std::wstring> swept_names(const std::wstring& dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    UniqueFindHandle search(FindFirstFileW((dir + L"onefile_swept_*").c_str(), &found));
    if (search) {
        do {
            names.push_back(found.cFileName);
        } while (FindNextFileW(search.get(), &found));
    }
    return names;
}

// Sets a directory's creation and last write times seconds back from now (its last access
// too), after everything in it has been made.
void make_aged(const std::wstring& path, unsigned seconds) {
    const UniqueFileHandle handle(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(handle) << narrow(path);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER back{};
    back.LowPart = now.dwLowDateTime;
    back.HighPart = now.dwHighDateTime;
    back.QuadPart -= static_cast<ULONGLONG>(seconds) * 10'000'000;
    const FILETIME time{back.LowPart, back.HighPart};
    ASSERT_TRUE(SetFileTime(handle.get(), &time, &time, &time));
}

// Which names and ages a sweep takes: a run directory's form and the form of one that an
// earlier removal renamed, each a minute old; nothing younger and no near miss of either form.
// The young ones are half a minute old, far enough from the minute for a slow start of the
// sweep's process.
TEST(StaleRunSweep, TakesItsTwoNameFormsOnceTheyAreAMinuteOld) {
    ScratchDirectory temp;
    const std::wstring dir = temp.path() + L"\\";
    const std::wstring own = dir + L"onefile_1_000000_OWNOWNOWNOW";
    make_folder(own);
    const struct {
        const wchar_t* name;
        unsigned age_seconds;
        bool taken;
    } cases[] = {
        {L"onefile_4660_042000_IQHFT9HQGrI", 3600, true},
        {L"onefile_4661_042000_IQHFT9HQGrI", 90, true},
        {L"onefile_4662_042000_IQHFT9HQGrI", 30, false},
        {L"onefile_4663_042000_IQHFT9HQGrI", 0, false},
        {L"onefile_swept_12_3", 3600, true},
        {L"onefile_swept_13_0", 90, true},
        {L"onefile_swept_14_3", 30, false},
        {L"onefile_swept_12_", 3600, false},   // no index
        {L"onefile_swept__3", 3600, false},    // no process id
        {L"onefile_swept_12", 3600, false},    // no separator
        {L"onefile_swept_12_3x", 3600, false}, // not digits
        {L"onefile_swept_x_3", 3600, false},
        {L"onefile_swept_12__3", 3600, false},
    };
    for (const auto& c : cases) {
        make_folder(dir + c.name);
        write_file(dir + c.name + L"\\main.dll", "MZ");
        make_aged(dir + c.name, c.age_seconds);
    }
    const ProcessResult result = run_scenario("sweep_now", {}, L"\"" + own + L"\"");
    EXPECT_EQ(result.exit_code, 0u);
    std::set<std::wstring> left = {L"onefile_1_000000_OWNOWNOWNOW"};
    for (const auto& c : cases) {
        if (!c.taken) {
            left.insert(c.name);
            EXPECT_EQ(read_file(dir + c.name + L"\\main.dll"), "MZ") << narrow(c.name);
        }
    }
    EXPECT_EQ(directory_entries(temp.path()), left);
}

SCENARIO(sweep_caches_now) {
    sweep_older_caches(scenario_argument(0), scenario_argument(1));
    return 0;
}

// Of the other caches the newest stays; a directory that an earlier removal renamed is no cache
// and goes, however new it is.
TEST(StaleRunSweep, LeftoverOfARemovalIsNeverTheCacheThatStays) {
    ScratchDirectory product;
    const std::wstring dir = product.path() + L"\\";
    const std::wstring own = dir + L"c_00000000000000000000000000000000";
    const std::wstring newest_other = dir + L"c_11111111111111111111111111111111";
    const std::wstring older = dir + L"c_22222222222222222222222222222222";
    const std::wstring leftover = dir + L"onefile_swept_9_1";
    for (const std::wstring& path : {own, newest_other, older, leftover}) {
        make_folder(path);
        write_file(path + L"\\main.dll", "MZ");
    }
    make_aged(older, 3 * 3600);
    make_aged(newest_other, 2 * 3600);
    make_aged(leftover, 3600);
    const ProcessResult result =
        run_scenario("sweep_caches_now", {}, L"\"" + own + L"\" \"c_{PAYLOAD_ID}\"");
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(directory_entries(product.path()),
              (std::set<std::wstring>{L"c_00000000000000000000000000000000",
                                      L"c_11111111111111111111111111111111"}));
    EXPECT_EQ(read_file(newest_other + L"\\main.dll"), "MZ");
}

// A directory dated ahead of now, and a link named like an old run directory: neither is a
// run's leftover. The link stays with its target, and nothing is left renamed.
TEST(StaleRunSweep, LeavesADirectoryDatedAheadAndALinkNamedLikeARun) {
    ScratchDirectory temp;
    const std::wstring dir = temp.path() + L"\\";
    const std::wstring ahead = dir + L"onefile_4660_042000_AHEADAHEADA";
    make_stale_tree(ahead);
    make_future(ahead);
    const std::wstring outside = temp.path() + L"\\outside";
    make_outside(outside);
    const std::wstring link = dir + L"onefile_4661_000001_LINKLINKLIN";
    ASSERT_TRUE(make_directory_link(link, outside));
    const ProcessResult result =
        run_scenario("sweep_now", {}, L"\"" + dir + L"onefile_1_000000_OWNOWNOWNOW\"");
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(read_file(ahead + L"\\sub\\deep\\data.txt"), "data");
    EXPECT_TRUE(outside_intact(outside));
    EXPECT_TRUE(path_exists(link));
    EXPECT_EQ(read_file(link + L"\\kept.txt"), "outside");
    EXPECT_EQ(swept_names(dir), std::vector<std::wstring>{});
    EXPECT_TRUE(remove_directory_link(link));
    SetFileAttributesW((ahead + L"\\sub\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The attacker of a sweep: as soon as the candidate has been renamed, the renamed directory is
// moved away and a link to an outside folder put in its place.
ImportHook* rename_hook = nullptr;
std::wstring attacked_folder;
std::wstring attack_target;
int moves_that_worked = 0;

LONG WINAPI rename_then_swap(HANDLE handle, void* io, void* request, ULONG size, int kind) {
    const LONG status = rename_hook->original<LONG(WINAPI*)(HANDLE, void*, void*, ULONG, int)>()(
        handle, io, request, size, kind);
    for (const std::wstring& name : swept_names(attacked_folder)) {
        const std::wstring swept = attacked_folder + name;
        const std::wstring aside = attacked_folder + L"moved away " + name;
        if (MoveFileExW(swept.c_str(), aside.c_str(), 0)) {
            ++moves_that_worked;
            make_directory_link(swept, attack_target);
        }
    }
    return status;
}

SCENARIO(sweep_with_swap) {
    attacked_folder = std::wstring(scenario_argument(1)) + L"\\";
    attack_target = scenario_argument(2);
    static ImportHook hook("ntdll.dll", "NtSetInformationFile",
                           reinterpret_cast<void*>(&rename_then_swap));
    rename_hook = &hook;
    sweep_stale_runs(scenario_argument(0));
    return moves_that_worked;
}

// Many files, so that the walk takes a while and a swap can land in it.
TEST(StaleRunSweep, RenamedCandidateCannotBeSwappedForALink) {
    ScratchDirectory temp;
    const std::wstring dir = temp.path() + L"\\";
    const std::wstring stale = dir + L"onefile_4660_042000_IQHFT9HQGrI";
    make_folder(stale);
    for (int folder = 0; folder < 10; ++folder) {
        const std::wstring package = stale + L"\\p" + std::to_wstring(folder);
        make_folder(package);
        make_folder(package + L"\\empty");
        for (int file = 0; file < 40; ++file) {
            write_file(package + L"\\f" + std::to_wstring(file), "stale");
        }
        make_old(package);
    }
    make_old(stale);
    const std::wstring outside = temp.path() + L"\\outside";
    make_outside(outside);
    const ProcessResult result = run_scenario("sweep_with_swap", {},
                                              L"\"" + dir + L"onefile_1_000000_OWNOWNOWNOW\" \"" +
                                                  temp.path() + L"\" \"" + outside + L"\"");
    // The directory is held from before its rename to its removal: it cannot be moved.
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_TRUE(outside_intact(outside));
    EXPECT_FALSE(path_exists(stale));
    for (const std::wstring& name : swept_names(dir)) {
        const std::wstring swept = dir + name;
        if ((GetFileAttributesW(swept.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            EXPECT_TRUE(remove_directory_link(swept));
        } else {
            ADD_FAILURE() << narrow(name) << " was left";
        }
    }
}

} // namespace

namespace {

// The same attacker outside Wine, where share modes do not count: the candidate is moved away
// and a link put in its place either after the sweep has opened it and before it renames it, or
// right after the rename, under the new name.
ImportHook* unix_swap_hook = nullptr;
bool swap_before_rename = false;
std::wstring swap_candidate;
bool swap_armed = false;
bool swap_done = false;

constexpr int file_rename_information = 10;

void unix_swap(const std::wstring& victim) {
    swap_armed = false;
    swap_done = swap_for_directory_link(victim, attacked_folder + L"moved away", attack_target);
}

LONG WINAPI rename_with_unix_swap(HANDLE handle, void* io, void* request, ULONG size, int kind) {
    const bool rename = swap_armed && kind == file_rename_information;
    if (rename && swap_before_rename) {
        unix_swap(swap_candidate);
    }
    const LONG status = unix_swap_hook->original<LONG(WINAPI*)(HANDLE, void*, void*, ULONG, int)>()(
        handle, io, request, size, kind);
    if (rename && !swap_before_rename) {
        const std::vector<std::wstring> swept = swept_names(attacked_folder);
        if (swept.size() == 1) {
            unix_swap(attacked_folder + swept[0]);
        }
    }
    return status;
}

SCENARIO(sweep_with_unix_swap) {
    attacked_folder = std::wstring(scenario_argument(1)) + L"\\";
    attack_target = scenario_argument(2);
    swap_candidate = scenario_argument(3);
    swap_before_rename = std::wstring(scenario_argument(4)) == L"before";
    swap_armed = true;
    static ImportHook hook("ntdll.dll", "NtSetInformationFile",
                           reinterpret_cast<void*>(&rename_with_unix_swap));
    unix_swap_hook = &hook;
    sweep_stale_runs(scenario_argument(0));
    return swap_done ? 0 : 3;
}

} // namespace

// The outside folder survives whole, and whatever the sweep finds in the candidate's place it
// does not follow.
TEST(StaleRunSweep, CandidateSwappedForALinkFromOutsideWineLeavesTheOutsideWhole) {
    for (const wchar_t* moment : {L"before", L"after"}) {
        SCOPED_TRACE(narrow(moment));
        ScratchDirectory temp;
        const std::wstring dir = temp.path() + L"\\";
        const std::wstring stale = dir + L"onefile_4660_042000_IQHFT9HQGrI";
        make_stale_tree(stale);
        const std::wstring outside = temp.path() + L"\\outside";
        make_outside(outside);
        // Names that the walk would meet in the outside folder, were it to go by path.
        make_folder(outside + L"\\sub");
        write_file(outside + L"\\main.dll", "outside");
        write_file(dir + L"canary.txt", "canary");
        const ProcessResult result =
            run_scenario("sweep_with_unix_swap", {},
                         L"\"" + dir + L"onefile_1_000000_OWNOWNOWNOW\" \"" + temp.path() +
                             L"\" \"" + outside + L"\" \"" + stale + L"\" " + moment);
        EXPECT_EQ(result.exit_code, 0u) << "the swap did not happen";
        EXPECT_TRUE(outside_intact(outside));
        EXPECT_EQ(read_file(outside + L"\\main.dll"), "outside");
        EXPECT_TRUE(path_exists(outside + L"\\sub"));
        EXPECT_EQ(read_file(dir + L"canary.txt"), "canary");
        std::vector<std::wstring> links = swept_names(dir);
        links.push_back(L"onefile_4660_042000_IQHFT9HQGrI");
        for (const std::wstring& name : links) {
            if ((GetFileAttributesW((dir + name).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                EXPECT_TRUE(remove_directory_link(dir + name));
            }
        }
        SetFileAttributesW((dir + L"moved away\\sub\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}
