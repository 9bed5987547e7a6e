// BRUVIK_ONEFILE_ROOT in place of the template's {TEMP} or {CACHE_DIR}: the per-run start, its
// sweep, the cleaner of a run and the cached start all go to the folder that it names, and
// nothing to the temp folder; a cleaner started by hand with it removes nothing but a free run
// directory there; a root where no run directory can be made is named in the error, with the
// variable to set.

#include "tests/windows/support/process.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace {

const wchar_t stale_name[] = L"onefile_4660_042000_IQHFT9HQGrI";

// A RunPlace whose launchers get a root folder of their own, beside the temp folder.
struct RootPlace {
    RunPlace place;
    std::wstring root = place.aside(L"root with blanks");
    RootPlace() { EXPECT_TRUE(CreateDirectoryW(root.c_str(), nullptr)); }
    ProcessOptions options() const {
        ProcessOptions options = place.options();
        options.environment.push_back({L"BRUVIK_ONEFILE_ROOT", root});
        return options;
    }
};

std::wstring command_line(const wchar_t* name, const std::wstring& arguments) {
    return quote_argument(launcher_path(name)) + L" " + arguments;
}

bool emptied_within_a_minute(const std::wstring& folder) {
    for (int attempt = 0; attempt < 600 && !directory_entries(folder).empty(); ++attempt) {
        Sleep(100);
    }
    return directory_entries(folder).empty();
}

} // namespace

// The run directory lies in the root, private and removed at the end; the sweep takes a
// leftover there while the application runs and leaves the one in the temp folder alone.
TEST(RootOverride, PerRunStartAndItsSweepUseTheRoot) {
    RootPlace at;
    make_stale_directory(at.root + L"\\" + stale_name);
    make_stale_directory(at.place.temp() + L"\\" + stale_name);
    const std::wstring ready = at.place.aside(L"ready.txt");
    const std::wstring go = at.place.aside(L"go.txt");
    ProcessResult run;
    std::thread running([&] {
        run = run_launcher_process(
            launcher_path(L"e2e_app"),
            command_line(L"e2e_app", L"await " + quote_argument(ready) + L" " + quote_argument(go)),
            at.options());
    });
    const std::wstring directory = first_line(ready);
    EXPECT_EQ(directory.rfind(at.root + L"\\onefile_", 0), 0u) << narrow(directory);
    for (int attempt = 0; attempt < 600 && path_exists(at.root + L"\\" + stale_name); ++attempt) {
        Sleep(100);
    }
    EXPECT_FALSE(path_exists(at.root + L"\\" + stale_name));
    write_file(go, "go");
    running.join();
    EXPECT_EQ(run.exit_code, 0u) << run.standard_error;
    EXPECT_EQ(run.standard_error, "");
    EXPECT_FALSE(path_exists(directory));
    EXPECT_EQ(directory_entries(at.root), std::set<std::wstring>{});
    EXPECT_EQ(directory_entries(at.place.temp()), std::set<std::wstring>{stale_name});
    at.place.expect_current_directory_untouched();
}

// A run of many files hands its directory in the root to its cleaner, which removes it there.
TEST(RootOverride, CleanerOfARunRemovesItsDirectoryInTheRoot) {
    RootPlace at;
    ProcessOptions options = at.options();
    options.timeout_ms = 300000;
    const ProcessResult run = run_launcher_process(launcher_path(L"e2e_many"),
                                                   command_line(L"e2e_many", L"exit 7"), options);
    EXPECT_EQ(run.exit_code, 7u) << run.standard_error;
    EXPECT_NE(run.standard_output.find("library=" + narrow(at.root) + "\\onefile_"),
              std::string::npos)
        << run.standard_output.substr(0, 400);
    EXPECT_TRUE(emptied_within_a_minute(at.root));
    EXPECT_EQ(directory_entries(at.place.temp()), std::set<std::wstring>{});
}

// The cache's template begins with {TEMP}: the first start makes the cache in the root, a later
// one runs from it there.
TEST(RootOverride, CachedStartsMakeAndUseTheCacheInTheRoot) {
    RootPlace at;
    const std::string cache = "library=" + narrow(at.root) + "\\cache\\E2E Cached\\1.2.3.4_";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const ProcessResult run = run_launcher_process(
            launcher_path(L"e2e_cached"), command_line(L"e2e_cached", L"report"), at.options());
        EXPECT_EQ(run.exit_code, 0u) << run.standard_error;
        EXPECT_EQ(run.standard_error, "");
        EXPECT_NE(run.standard_output.find(cache), std::string::npos)
            << run.standard_output.substr(0, 400);
        EXPECT_NE(run.standard_output.find("env BRUVIK_ONEFILE_CACHED=1"), std::string::npos);
    }
    EXPECT_EQ(directory_entries(at.root), std::set<std::wstring>{L"cache"});
    EXPECT_EQ(directory_entries(at.place.temp()), std::set<std::wstring>{});
}

// A cleaner started by hand with a root of the attacker's choosing names only a directory of
// the run form in it, and removes it only when it is a plain directory that no live run holds:
// a link of that name stays, and so does what it leads to; the temp folder is not touched.
TEST(RootOverride, CleanerStartedByHandRemovesOnlyAFreeRunDirectoryInTheRoot) {
    const struct {
        const char* what;
        bool link;
        DWORD exit_code;
    } cases[] = {{"a free run directory", false, 0}, {"a link to a victim", true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RootPlace at;
        const std::wstring victim = at.place.aside(L"victim");
        ASSERT_TRUE(CreateDirectoryW(victim.c_str(), nullptr));
        write_file(victim + L"\\keep.txt", "victim");
        const std::wstring name = L"onefile_0_000000_AAAAAAAAAAA";
        const std::wstring target = at.root + L"\\" + name;
        if (c.link) {
            ASSERT_TRUE(make_directory_link(target, victim));
        } else {
            make_stale_directory(target);
        }
        make_stale_directory(at.place.temp() + L"\\" + name);
        ProcessOptions options = at.options();
        options.environment.push_back({L"BRUVIK_ONEFILE_CLEANER", L"1"});
        options.environment.push_back({L"BRUVIK_ONEFILE_PARENT", L"0"});
        options.environment.push_back({L"BRUVIK_ONEFILE_TIME_US", L"000000"});
        options.environment.push_back({L"BRUVIK_ONEFILE_RANDOM", L"AAAAAAAAAAA"});
        const ProcessResult result = run_launcher_process(
            launcher_path(L"e2e_app"), command_line(L"e2e_app", L"report"), options);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(path_exists(target), c.link);
        EXPECT_EQ(read_file(victim + L"\\keep.txt"), "victim");
        EXPECT_EQ(read_file(at.place.temp() + L"\\" + name + L"\\main.dll"), "MZ");
        if (c.link) {
            EXPECT_TRUE(remove_directory_link(target));
        }
    }
}

// A root below which no folder can be made (here a file) ends the run before anything is
// written, with the folder that could not be made and the variable that moves it.
TEST(RootOverride, UnusableRootNamesTheFolderAndTheVariableToSet) {
    RunPlace place;
    const std::wstring root = place.aside(L"a file");
    write_file(root, "not a folder");
    ProcessOptions options = place.options();
    options.environment.push_back({L"BRUVIK_ONEFILE_ROOT", root});
    const ProcessResult run = run_launcher_process(launcher_path(L"e2e_app"),
                                                   command_line(L"e2e_app", L"report"), options);
    EXPECT_EQ(run.exit_code, 2u);
    EXPECT_EQ(run.standard_output, "");
    const std::string prefix = "Error, couldn't create folder '" + narrow(root) + "\\onefile_";
    const std::string suffix = "'. ([Error 3] " + system_error_text(ERROR_PATH_NOT_FOUND) +
                               ") Set BRUVIK_ONEFILE_ROOT to a folder where programs may run.\r\n";
    EXPECT_EQ(run.standard_error.rfind(prefix, 0), 0u) << run.standard_error;
    ASSERT_GE(run.standard_error.size(), suffix.size()) << run.standard_error;
    EXPECT_EQ(run.standard_error.substr(run.standard_error.size() - suffix.size()), suffix)
        << run.standard_error;
    EXPECT_EQ(read_file(root), "not a folder");
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
}
