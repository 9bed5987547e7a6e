// Launchers whose build named their target template: a per-run directory in a folder of the
// template's choosing, and the sweep of that folder by the template's name form.

#include "platform/unique_handle.h"
#include "tests/windows/support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

// e2e_custom_dir: built with --target-dir "{TEMP}\bruvik runs\{PRODUCT}-{PID}-{RANDOM}" and
// --product Custom. Its run directory is made with its missing parent, private and removed at
// the end, and its sweep takes the leftovers of its own name form in that folder and nothing
// else, there or in the temp folder.
TEST(TargetDir, PerRunTemplateInAFolderOfItsOwnIsPrivateRemovedAndSweepsItsOwnForm) {
    RunPlace place;
    const std::wstring runs = place.temp() + L"\\bruvik runs";
    ASSERT_TRUE(CreateDirectoryW(runs.c_str(), nullptr));
    const wchar_t* stale = L"Custom-4660-IQHFT9HQGrI";
    const wchar_t* kept[] = {L"Custom-4660-IQHFT9HQGr", L"Other-4660-IQHFT9HQGrI",
                             L"onefile_4660_042000_IQHFT9HQGrI", L"Custom-46x0-IQHFT9HQGrI"};
    make_stale_directory(runs + L"\\" + stale);
    for (const wchar_t* name : kept) {
        make_stale_directory(runs + L"\\" + name);
    }
    make_stale_directory(place.temp() + L"\\Custom-4661-IQHFT9HQGrI");

    const std::wstring ready = place.aside(L"ready.txt");
    const std::wstring go = place.aside(L"go.txt");
    const std::wstring exe = launcher_path(L"e2e_custom_dir");
    ProcessResult run;
    std::thread running([&] {
        run = run_launcher_process(exe,
                                   quote_argument(exe) + L" await " + quote_argument(ready) + L" " +
                                       quote_argument(go),
                                   place.options());
    });
    const std::wstring directory = first_line(ready);
    const std::wstring name = directory.substr(directory.find_last_of(L'\\') + 1);
    EXPECT_EQ(directory.substr(0, runs.size() + 1), runs + L"\\") << narrow(directory);
    EXPECT_EQ(name.rfind(L"Custom-", 0), 0u) << narrow(name);
    const std::string dacl = narrow(dacl_text(directory));
    EXPECT_NE(dacl.find(";FA;;;" + narrow(current_user_sid()) + ")"), std::string::npos) << dacl;
    for (const char* other : {";WD)", ";BU)", ";AU)"}) {
        EXPECT_EQ(dacl.find(other), std::string::npos) << dacl;
    }
    // The sweep runs beside the application; it has had time when the application ends.
    for (int attempt = 0; attempt < 300 && path_exists(runs + L"\\" + stale); ++attempt) {
        Sleep(100);
    }
    write_file(go, "go");
    running.join();
    EXPECT_EQ(run.exit_code, 0u) << run.standard_error;

    EXPECT_FALSE(path_exists(directory));
    EXPECT_FALSE(path_exists(runs + L"\\" + stale));
    std::set<std::wstring> expected(std::begin(kept), std::end(kept));
    EXPECT_EQ(directory_entries(runs), expected);
    EXPECT_EQ(directory_entries(place.temp()),
              (std::set<std::wstring>{L"bruvik runs", L"Custom-4661-IQHFT9HQGrI"}));
    place.expect_current_directory_untouched();
}

// The same launcher when its folder does not exist yet: it is made, and only the run directory
// is removed.
TEST(TargetDir, MissingFolderOfTheTemplateIsMadeAndTheRunStillPassesItsExitCode) {
    RunPlace place;
    const std::wstring exe = launcher_path(L"e2e_custom_dir");
    const ProcessResult run =
        run_launcher_process(exe, quote_argument(exe) + L" exit 0x8000002A", place.options());
    EXPECT_EQ(run.exit_code, 0x8000002Au) << run.standard_error;
    EXPECT_NE(
        run.standard_output.find("library=" + narrow(place.temp()) + "\\bruvik runs\\Custom-"),
        std::string::npos)
        << run.standard_output;
    EXPECT_EQ(directory_entries(place.temp()), (std::set<std::wstring>{L"bruvik runs"}));
    EXPECT_TRUE(directory_entries(place.temp() + L"\\bruvik runs").empty());
}
