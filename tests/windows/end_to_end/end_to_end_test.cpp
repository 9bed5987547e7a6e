// Launchers made by the build tool, run as a user runs them: both processes, the real payload,
// the real run directory.

#include "common/crc32.h"
#include "common/image_sections.h"
#include "common/payload_index.h"
#include "platform/unique_handle.h"
#include "tests/common/payload_name_cases.h"
#include "tests/windows/support/process.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::wstring command_line(const std::wstring& argv0, const std::vector<std::wstring>& arguments) {
    std::wstring line = quote_argument(argv0);
    for (const std::wstring& argument : arguments) {
        line += L" " + quote_argument(argument);
    }
    return line;
}

// From a scratch current directory with canaries, which the run must leave alone.
ProcessResult run_launcher(const wchar_t* name, const std::vector<std::wstring>& arguments,
                           const ProcessOptions& options = {}) {
    return run_launcher_process(launcher_path(name), command_line(launcher_path(name), arguments),
                                options);
}

struct FileSeen {
    std::string hash;
    std::uint64_t size = 0;
    bool operator==(const FileSeen&) const = default;
};

// What the application library reported (e2e_app.cpp).
struct Report {
    std::vector<std::wstring> argv;
    std::wstring library;
    std::wstring cwd;
    std::map<std::wstring, std::optional<std::wstring>> environment;
    std::map<std::wstring, FileSeen> files;

    std::wstring directory() const { return library.substr(0, library.find_last_of(L'\\')); }
    std::wstring env(const wchar_t* name) const {
        const auto found = environment.find(name);
        return found != environment.end() && found->second ? *found->second : L"(absent)";
    }
};

Report parse_report(const std::string& output) {
    Report report;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        std::string narrow_line = output.substr(start, end - start);
        start = end + 1;
        if (!narrow_line.empty() && narrow_line.back() == '\r') {
            narrow_line.pop_back();
        }
        const std::wstring line = widen(narrow_line);
        if (line.rfind(L"argv[", 0) == 0) {
            const std::wstring units = line.substr(line.find(L'=') + 1);
            std::wstring argument;
            for (std::size_t i = 0; i + 4 <= units.size(); i += 4) {
                argument.push_back(
                    static_cast<wchar_t>(std::stoul(units.substr(i, 4), nullptr, 16)));
            }
            report.argv.push_back(argument);
        } else if (line.rfind(L"library=", 0) == 0) {
            report.library = line.substr(8);
        } else if (line.rfind(L"cwd=", 0) == 0) {
            report.cwd = line.substr(4);
        } else if (line.rfind(L"env ", 0) == 0) {
            const std::size_t equals = line.find(L'=');
            if (equals == std::wstring::npos) {
                report.environment[line.substr(4, line.find(L' ', 4) - 4)] = std::nullopt;
            } else {
                report.environment[line.substr(4, equals - 4)] = line.substr(equals + 1);
            }
        } else if (line.rfind(L"file ", 0) == 0) {
            const std::size_t hash_end = line.find(L' ', 5);
            const std::size_t size_end = line.find(L' ', hash_end + 1);
            report.files[line.substr(size_end + 1)] = {
                narrow(line.substr(5, hash_end - 5)),
                std::stoull(line.substr(hash_end + 1, size_end - hash_end - 1))};
        }
    }
    return report;
}

std::string fnv1a(const std::string& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : bytes) {
        hash = (hash ^ byte) * 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void collect_files(const std::wstring& root, const std::wstring& relative,
                   std::map<std::wstring, FileSeen>& files) {
    WIN32_FIND_DATAW found;
    const std::wstring pattern = root + (relative.empty() ? L"" : L"\\" + relative) + L"\\*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << narrow(pattern);
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring child = relative.empty() ? name : relative + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            collect_files(root, child, files);
        } else {
            const std::string contents = read_file(root + L"\\" + child);
            files[child] = {fnv1a(contents), contents.size()};
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// A Unix path with backslashes, for Wine's drive for the Unix root.
std::wstring windows_path(const char* unix_path) {
    std::wstring path = widen(unix_path);
    for (wchar_t& unit : path) {
        unit = unit == L'/' ? L'\\' : unit;
    }
    return path;
}

// The files of the application folder that a launcher was built from.
std::map<std::wstring, FileSeen> folder_files(const char* folder) {
    std::map<std::wstring, FileSeen> files;
    collect_files(L"Z:" + windows_path(folder), L"", files);
    return files;
}

// The application folder that e2e_app.exe was built from.
std::map<std::wstring, FileSeen> application_folder_files() {
    return folder_files(E2E_APP_FOLDER);
}

std::wstring temp_directory() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring text(temp, length);
    while (!text.empty() && text.back() == L'\\') {
        text.pop_back();
    }
    return text;
}

bool all_of(const std::wstring& text, const wchar_t* allowed) {
    return text.find_first_not_of(allowed) == std::wstring::npos;
}

const wchar_t digits[] = L"0123456789";
const wchar_t base64url[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The run directory is the expansion of {TEMP}\onefile_{PID}_{TIME_US}_{RANDOM} from the
// values that the application finds in its environment.
void expect_fresh_run_directory(const Report& report) {
    const std::wstring parent = report.env(L"BRUVIK_ONEFILE_PARENT");
    const std::wstring time_us = report.env(L"BRUVIK_ONEFILE_TIME_US");
    const std::wstring random = report.env(L"BRUVIK_ONEFILE_RANDOM");
    EXPECT_TRUE(!parent.empty() && all_of(parent, digits)) << narrow(parent);
    EXPECT_TRUE(time_us.size() == 6 && all_of(time_us, digits)) << narrow(time_us);
    EXPECT_TRUE(random.size() == 11 && all_of(random, base64url)) << narrow(random);
    EXPECT_EQ(report.directory(),
              temp_directory() + L"\\onefile_" + parent + L"_" + time_us + L"_" + random);
    EXPECT_EQ(report.library, report.directory() + L"\\main.dll");
    EXPECT_EQ(report.env(L"BRUVIK_ONEFILE_START"), L"(absent)");
    EXPECT_EQ(report.env(L"BRUVIK_ONEFILE_DIRECTORY"), test_binary_directory());
    // The child's signal of the unpacked files is its own.
    EXPECT_EQ(report.env(L"BRUVIK_ONEFILE_UNPACKED"), L"(absent)");
}

TEST(EndToEnd, ArgumentsReachTheApplicationUnchanged) {
    const std::vector<std::wstring> arguments = {L"report",
                                                 L"plain",
                                                 L"two words",
                                                 L"",
                                                 L"tab\there",
                                                 L"line\nfeed",
                                                 L"vertical\vtab",
                                                 L"quote\"inside",
                                                 L"\"",
                                                 L"trailing\\",
                                                 L"two\\\\back\\\\",
                                                 L"\\\"",
                                                 L"ends in \\",
                                                 L"C:\\Program Files\\App\\",
                                                 L"--key=a b",
                                                 L"\u00fcn\u00ef\u20ac\U0001D11E",
                                                 L"   ",
                                                 L""};
    const ProcessResult result = run_launcher(L"e2e_app", arguments);
    ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    const Report report = parse_report(result.standard_output);
    ASSERT_EQ(report.argv.size(), arguments.size() + 1) << result.standard_output;
    // The child's argv[0] is the path that the system reports for the launcher's module.
    EXPECT_EQ(report.argv[0], launcher_path(L"e2e_app"));
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(report.argv[i + 1], arguments[i]) << "argument " << i;
    }
}

std::wstring plain_program() {
    return test_binary_directory() + L"\\e2e_plain_program.exe";
}

// A run directory that a killed run left behind: nested folders, made to look an hour old.
void make_stale_run_directory(const std::wstring& root) {
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((root + L"\\sub").c_str(), nullptr));
    write_file(root + L"\\main.dll", "MZ");
    write_file(root + L"\\sub\\data.txt", "data");
    make_old(root + L"\\sub");
    make_old(root);
}

// The run directory of the one launcher that runs with temp as its temporary directory, once
// it holds main.dll; empty when none appears within a minute. What the run's own sweep has
// renamed on its way to removal is no run's directory.
std::wstring wait_for_live_run_directory(const std::wstring& temp,
                                         const std::set<std::wstring>& known) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        for (const std::wstring& name : directory_entries(temp)) {
            if (name.rfind(L"onefile_", 0) == 0 && name.rfind(L"onefile_swept_", 0) != 0 &&
                known.count(name) == 0 && path_exists(temp + L"\\" + name + L"\\main.dll")) {
                return temp + L"\\" + name;
            }
        }
        Sleep(100);
    }
    return L"";
}

// A run's directory is its user's alone while it runs, and the next run removes what killed
// runs left in the temporary directory while leaving alone everything else there, the
// directory of a run still alive included, however old it looks.
TEST(EndToEnd, RunDirectoryIsPrivateAndTheNextRunSweepsOnlyWhatKilledRunsLeft) {
    RunPlace place;
    const std::wstring temp = place.temp();
    const std::vector<std::wstring> stale = {L"onefile_4660_042000_IQHFT9HQGrI",
                                             L"onefile_17_999999_-_-_-_-_-_-"};
    for (const std::wstring& name : stale) {
        make_stale_run_directory(temp + L"\\" + name);
    }
    make_stale_run_directory(temp + L"\\onefile_other");
    write_file(temp + L"\\onefile_4663_000003_AFILEAFILEA", "a file, not a run directory");
    make_old(temp + L"\\onefile_4663_000003_AFILEAFILEA");
    const std::set<std::wstring> known = directory_entries(temp);

    ProcessResult live;
    std::thread live_run([&] {
        live = run_launcher(L"e2e_app", {L"hold", L"12000", L"7"}, place.options());
    });
    const std::wstring live_directory = wait_for_live_run_directory(temp, known);
    EXPECT_FALSE(live_directory.empty());
    if (!live_directory.empty()) {
        const std::string dacl = narrow(dacl_text(live_directory));
        EXPECT_NE(dacl.find(";FA;;;" + narrow(current_user_sid()) + ")"), std::string::npos)
            << dacl;
        for (const char* other : {";WD)", ";BU)", ";AU)"}) {
            EXPECT_EQ(dacl.find(other), std::string::npos) << dacl;
        }
        make_old(live_directory);
    }

    // The next run sweeps while its application holds on for a while.
    const ProcessResult next = run_launcher(L"e2e_app", {L"hold", L"3000", L"5"}, place.options());
    EXPECT_EQ(next.exit_code, 5u) << next.standard_error;
    for (const std::wstring& name : stale) {
        EXPECT_FALSE(path_exists(temp + L"\\" + name)) << narrow(name);
    }
    EXPECT_EQ(read_file(temp + L"\\onefile_other\\sub\\data.txt"), "data");
    EXPECT_EQ(read_file(temp + L"\\onefile_4663_000003_AFILEAFILEA"),
              "a file, not a run directory");
    EXPECT_TRUE(path_exists(live_directory + L"\\main.dll"));

    live_run.join();
    EXPECT_EQ(live.exit_code, 7u) << live.standard_error;
    EXPECT_FALSE(path_exists(live_directory));
    std::set<std::wstring> left = directory_entries(temp);
    EXPECT_EQ(left, (std::set<std::wstring>{L"onefile_other", L"onefile_4663_000003_AFILEAFILEA"}));
}

// "app.exe" and then text that makes the launcher's child command line (the quoted launcher
// path in place of "app.exe") exactly length units long; blanks, quotes, backslashes and a
// character outside the BMP all along it.
std::wstring line_with_child_length(std::size_t length) {
    const std::wstring chunk = L" \"a \"\"b\"\" c\" d\\\\\"e f\" \\\"g\\ \U0001F600\t\"\"";
    const std::size_t rest_length = length - quote_argument(launcher_path(L"e2e_app")).size();
    std::wstring rest;
    while (rest.size() + chunk.size() + 2 <= rest_length) {
        rest += chunk;
    }
    rest += L" " + std::wstring(rest_length - rest.size() - 1, L'x');
    return L"app.exe" + rest;
}

// The application gets through the launcher exactly the arguments that the same runtime gives
// a plain program started with the same command line, however the user quoted them: the
// launcher passes the text after the program name on as it came.
TEST(EndToEnd, ApplicationGetsTheArgumentsThatAPlainProgramGets) {
    using Arguments = std::vector<std::wstring>;
    const struct {
        std::wstring line;
        std::optional<Arguments> known; // after argv[0], where the runtime's answer is known
    } cases[] = {
        // No program name with a backslash before a double quote: Wine's runtime lets it
        // escape the quote, Windows' runtime does not, and the launcher reads the name as
        // Windows does (command_line_test.cpp).
        {L"app.exe \"He said \"\"hi\"\" to me\" end", Arguments{L"He said \"hi\" to me", L"end"}},
        {L"app.exe \"a b\"\"\" c", Arguments{L"a b\"", L"c"}},
        {L"\"app.exe\"x y", Arguments{L"y"}},
        {L"\"app.exe\"\"x\" y \"z", std::nullopt},
        {L"\"C:\\Program Files\\My App\\app.exe\" --flag \"C:\\Program Files\\\\\"", std::nullopt},
        {L"app\" \"x.exe y", std::nullopt},
        {L"\"app.exe x y", std::nullopt},
        {L"app.exe", std::nullopt},
        {L"  app.exe x", std::nullopt},
        {L"\tx y", std::nullopt},
        {L"app.exe a\"\"b \"\"\"\" \"\"\"\"\"\" \"\"\"x\"\"\" q\"\"\"\"r", std::nullopt},
        {L"app.exe a\\\"b c\\\\\"d e\" f\\\\\\\"g \"h\\\\\\\\\"i \\\\\\\\\"", std::nullopt},
        {L"app.exe trailing\\ \"quoted\\\\\" two\\\\ \\ \"\\\\", std::nullopt},
        {L"app.exe \"\" a \"\" \"\"  ", std::nullopt},
        {L"app.exe \"\"", std::nullopt},
        {L"app.exe    ", std::nullopt},
        {L"app.exe\ta\t\t\"b\tc\"\t", std::nullopt},
        {L"\"app.exe\"\t\"\"", std::nullopt},
        {L"app.exe a\nb \"c\vd\" \"unclosed", std::nullopt},
        {L"app.exe \u00fcn\u00ef\u20ac \"\U0001D11E x\" \U0001F600\"\U0001F600\"", std::nullopt},
        {line_with_child_length(32766), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.line.substr(0, 120)));
        RunPlace place;
        const ProcessResult plain = run_process(plain_program(), c.line, place.options());
        const ProcessResult launched =
            run_process(launcher_path(L"e2e_app"), c.line, place.options());
        EXPECT_EQ(plain.exit_code, 0u);
        EXPECT_EQ(launched.exit_code, 0u) << launched.standard_error;
        const Arguments expected = parse_report(plain.standard_output).argv;
        const Report report = parse_report(launched.standard_output);
        if (expected.empty() || report.argv.empty()) {
            ADD_FAILURE() << "no argv[0]: " << plain.standard_output << launched.standard_output;
            continue;
        }
        EXPECT_EQ(Arguments(report.argv.begin() + 1, report.argv.end()),
                  Arguments(expected.begin() + 1, expected.end()));
        if (c.known) {
            EXPECT_EQ(Arguments(expected.begin() + 1, expected.end()), *c.known);
        }
        // The child's argv[0] is the launcher's module path; the application finds the name
        // that the user typed in the variable.
        EXPECT_EQ(report.argv[0], launcher_path(L"e2e_app"));
        EXPECT_EQ(report.env(L"BRUVIK_ORIGINAL_ARGV0"), expected[0]);
        EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
        place.expect_current_directory_untouched();
    }
}

// One unit more than the system passes on to a child: the launcher aborts before the child
// starts, so the application never sees a line cut short. Like every abort after unpacking has
// begun, it leaves its run directory, and nothing else.
TEST(EndToEnd, CommandLineTooLongForTheChildAbortsBeforeTheApplicationRuns) {
    RunPlace place;
    const ProcessResult result =
        run_process(launcher_path(L"e2e_app"), line_with_child_length(32767), place.options());
    EXPECT_EQ(result.exit_code, 3u);
    EXPECT_EQ(result.standard_output, "");
    const std::set<std::wstring> left = directory_entries(place.temp());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->rfind(L"onefile_", 0), 0u) << narrow(*left.begin());
    EXPECT_TRUE(path_exists(place.temp() + L"\\" + *left.begin() + L"\\main.dll"));
    place.expect_current_directory_untouched();
}

TEST(EndToEnd, ExitCodesPassThroughBothProcessesWithAll32Bits) {
    for (const DWORD code : {0x0u, 0x1u, 0x80000005u, 0xFFFFFFFFu}) {
        wchar_t text[16];
        std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(code));
        const ProcessResult result = run_launcher(L"e2e_app", {L"exit", text});
        EXPECT_EQ(result.exit_code, code) << narrow(text) << result.standard_error;
    }
}

TEST(EndToEnd, ApplicationSeesItsRunDirectoryVariablesAndEveryFileUnpacked) {
    std::wstring current;
    // Typed as a user types it: relative, without the extension.
    const ProcessResult result =
        run_launcher_process(launcher_path(L"e2e_app"), L"e2e_app report", {}, &current);
    ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    const Report report = parse_report(result.standard_output);

    expect_fresh_run_directory(report);
    EXPECT_EQ(report.env(L"BRUVIK_ORIGINAL_ARGV0"), L"e2e_app");
    EXPECT_EQ(report.cwd, current);
    EXPECT_EQ(report.files, application_folder_files());
    EXPECT_EQ(report.files.count(L"sub dir\\\u00fcn\u00ef \u2202 \U0001D11E.txt"), 1u);
    EXPECT_FALSE(path_exists(report.directory()));
}

TEST(EndToEnd, LauncherInADriveRootPublishesTheDriveAsItsDirectory) {
    const std::wstring copy = L"C:\\e2e_root_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                              std::to_wstring(GetTickCount64()) + L".exe";
    ASSERT_TRUE(CopyFileW(launcher_path(L"e2e_app").c_str(), copy.c_str(), TRUE));
    const ProcessResult result = run_launcher_process(copy, quote_argument(copy) + L" report");
    DeleteFileW(copy.c_str());
    ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    const Report report = parse_report(result.standard_output);
    EXPECT_EQ(report.env(L"BRUVIK_ONEFILE_DIRECTORY"), L"C:");
    EXPECT_EQ(report.argv.at(0), copy);
    EXPECT_FALSE(path_exists(report.directory()));
}

TEST(EndToEnd, StaleVariablesOfTheUsersEnvironmentAreReplaced) {
    const std::wstring own_id = std::to_wstring(GetCurrentProcessId());
    const std::vector<std::vector<std::pair<std::wstring, std::optional<std::wstring>>>> cases = {
        {{L"BRUVIK_ONEFILE_PARENT", own_id},
         {L"BRUVIK_ONEFILE_TIME_US", L"999999"},
         {L"BRUVIK_ONEFILE_RANDOM", L"staleRANDOM"},
         {L"BRUVIK_ONEFILE_START", L"123"},
         {L"BRUVIK_ONEFILE_DIRECTORY", L"C:\\stale"},
         {L"BRUVIK_ORIGINAL_ARGV0", L"stale"}},
        {{L"BRUVIK_ONEFILE_PARENT", L""}, {L"BRUVIK_ONEFILE_RANDOM", L""}},
        {{L"BRUVIK_ONEFILE_PARENT", L"12x"}, {L"BRUVIK_ONEFILE_TIME_US", L"../../x"}},
    };
    // Both forms: the indexed one makes its child during the unpacking, the other after it.
    for (const wchar_t* launcher : {L"e2e_app", L"e2e_app_single_frame"}) {
        for (const auto& environment : cases) {
            SCOPED_TRACE(narrow(launcher) + " " + narrow(*environment[0].second));
            ProcessOptions options;
            options.environment = environment;
            const ProcessResult result = run_launcher(launcher, {L"report"}, options);
            ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
            const Report report = parse_report(result.standard_output);
            expect_fresh_run_directory(report);
            EXPECT_NE(report.env(L"BRUVIK_ONEFILE_PARENT"), own_id);
            EXPECT_NE(report.env(L"BRUVIK_ONEFILE_RANDOM"), L"staleRANDOM");
            EXPECT_EQ(report.env(L"BRUVIK_ORIGINAL_ARGV0"), launcher_path(launcher));
            EXPECT_EQ(report.files, application_folder_files());
            EXPECT_FALSE(path_exists(report.directory()));
        }
    }
}

TEST(EndToEnd, InstanceStartedByTheApplicationTakesTheChildRoleAndUnpacksNothing) {
    // The application changes one of its files, then starts its own launcher again: that
    // instance must run from the same directory and find the change.
    const ProcessResult result = run_launcher(L"e2e_app", {L"respawn"});
    ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    const Report report = parse_report(result.standard_output);
    expect_fresh_run_directory(report);
    std::map<std::wstring, FileSeen> expected = application_folder_files();
    expected[L"data\\one.txt"] = {fnv1a("changed"), 7};
    EXPECT_EQ(report.files, expected);
    EXPECT_EQ(report.argv, (std::vector<std::wstring>{launcher_path(L"e2e_app"), L"report"}));
    EXPECT_FALSE(path_exists(report.directory()));
}

TEST(EndToEnd, SixteenInstancesAtOnceEachHaveTheirOwnDirectoryAndExitCode) {
    constexpr int count = 16;
    std::vector<ProcessResult> results(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([i, &results] {
            results[i] = run_launcher(L"e2e_app", {L"hold", L"1500", std::to_wstring(1000 + i)});
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::wstring> directories;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].exit_code, static_cast<DWORD>(1000 + i)) << results[i].standard_error;
        const Report report = parse_report(results[i].standard_output);
        expect_fresh_run_directory(report);
        directories.insert(report.directory());
        EXPECT_FALSE(path_exists(report.directory()));
    }
    EXPECT_EQ(directories.size(), static_cast<std::size_t>(count));
}

TEST(EndToEnd, LauncherFailuresReportOnTheirStreamWithExitCodeTwo) {
    const struct {
        const wchar_t* launcher;
        const char* standard_output;
        const char* standard_error_start;
    } cases[] = {
        {L"e2e_no_entry", "Error, DLL entry point not found.\r\n", ""},
        {L"e2e_bad_magic", "Error, couldn't find attached data header.\r\n", ""},
        {L"e2e_bad_stream", "Error, couldn't decode attached data.\r\n", ""},
        {L"e2e_not_a_library", "", "Error, load DLL. ([Error 193] "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.launcher));
        const ProcessResult result = run_launcher(c.launcher, {L"report"});
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.standard_output, c.standard_output);
        if (*c.standard_error_start == '\0') {
            EXPECT_EQ(result.standard_error, "");
        } else {
            EXPECT_EQ(result.standard_error.rfind(c.standard_error_start, 0), 0u)
                << result.standard_error;
            EXPECT_TRUE(result.standard_error.size() > 3 &&
                        result.standard_error.substr(result.standard_error.size() - 3) == ")\r\n")
                << result.standard_error;
        }
    }
}

// The unpacked path of one file passes MAX_PATH: the run goes as any other, and the run
// directory goes at its end without anything outside it going too.
TEST(EndToEnd, FilePastMaxPathIsUnpackedAndRemovedWithTheRunDirectory) {
    const ProcessResult result = run_launcher(L"e2e_long_name", {L"exit", L"0x8000002A"});
    EXPECT_EQ(result.exit_code, 0x8000002Au) << result.standard_output << result.standard_error;
    const Report report = parse_report(result.standard_output);
    expect_fresh_run_directory(report);
    const std::wstring name = std::wstring(230, L'l') + L"\\f.txt";
    ASSERT_EQ(report.files.count(name), 1u) << result.standard_output;
    EXPECT_EQ(report.files.at(name), (FileSeen{fnv1a("past MAX_PATH\n"), 14}));
    EXPECT_GT(report.directory().size() + 1 + name.size(), static_cast<std::size_t>(MAX_PATH));
    EXPECT_FALSE(path_exists(report.directory()));
}

// A failed run leaves what it wrote before the failure, and nothing after it: main.dll came
// first; in e2e_bad_name_many, a000.txt to a149.txt came before the bad name and c000.txt to
// c149.txt after it, all made by several threads at once.
TEST(EndToEnd, FileThatCannotBeCreatedIsReportedAndTheDirectoryStays) {
    struct Case {
        const wchar_t* launcher;
        int files_before; // besides main.dll
        int files_after;
    };
    for (const Case& c : {Case{L"e2e_bad_name", 0, 0}, Case{L"e2e_bad_name_many", 150, 150}}) {
        SCOPED_TRACE(narrow(c.launcher));
        const ProcessResult result = run_launcher(c.launcher, {L"report"});
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.standard_output, "");
        const std::string prefix =
            "Error, failed to open '" + narrow(temp_directory()) + "\\onefile_";
        // The launcher prints through the C runtime's "C" locale, which writes U+00E9 as the
        // byte 0xE9.
        const std::string suffix = "\\bb" + std::string(200, '\xE9') + ".txt' for writing.\r\n";
        const std::string& error = result.standard_error;
        ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
        ASSERT_GT(error.size(), prefix.size() + suffix.size());
        ASSERT_EQ(error.substr(error.size() - suffix.size()), suffix) << error;
        const std::wstring directory = widen(error.substr(23, error.size() - suffix.size() - 23));
        EXPECT_TRUE(path_exists(directory + L"\\main.dll"));
        for (int i = 0; i < std::max(c.files_before, c.files_after); ++i) {
            wchar_t name[16];
            std::swprintf(name, 16, L"%03d.txt", i);
            EXPECT_EQ(path_exists(directory + L"\\a" + name), i < c.files_before) << i;
            EXPECT_FALSE(path_exists(directory + L"\\c" + name)) << i;
        }
        remove_tree(directory);
    }
}

// Every file and folder below root, by relative path: a folder as "folder", a file as the hash
// and size of its contents.
void collect_tree(const std::wstring& root, const std::wstring& relative,
                  std::map<std::wstring, std::string>& entries) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((root + L"\\" + relative + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring child = relative + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            entries[child] = "folder";
            collect_tree(root, child + L"\\", entries);
        } else {
            const std::string contents = read_file(root + L"\\" + child);
            entries[child] = fnv1a(contents) + " " + std::to_string(contents.size());
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

std::map<std::wstring, std::string> tree(const std::wstring& root) {
    std::map<std::wstring, std::string> entries;
    collect_tree(root, L"", entries);
    return entries;
}

// The little-endian number of size bytes at at.
std::uint64_t read_le(const std::string& bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    }
    return value;
}

void write_le64(std::string& bytes, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes.at(at + i) = static_cast<char>(value >> (8 * i));
    }
}

// Where the payload lies in a launcher's image: in the payload section that the build tool
// added (common/image_sections.h), after the section's tag and the payload's length, which is
// the length the launcher reads.
struct EmbeddedPayload {
    std::size_t length_field = 0;
    std::size_t start = 0;
    std::size_t length = 0;
};

bool find_embedded_payload(const std::string& image, EmbeddedPayload& found) {
    const std::size_t pe = read_le(image, 0x3C, 4);
    if (image.compare(pe, 4, std::string("PE\0\0", 4)) != 0) {
        return false;
    }
    const std::size_t section_count = read_le(image, pe + 6, 2);
    const std::size_t table = pe + 24 + read_le(image, pe + 20, 2);
    for (std::size_t i = 0; i < section_count; ++i) {
        const std::size_t header = table + 40 * i;
        if (image.compare(header, 8, payload_section_name, 8) != 0) {
            continue;
        }
        const std::size_t data = read_le(image, header + 20, 4);
        if (image.compare(data, 8, payload_section_tag, 8) != 0) {
            return false;
        }
        found.length_field = data + 8;
        found.length = read_le(image, found.length_field, 8);
        found.start = found.length_field + 8;
        return found.start + found.length <= image.size();
    }
    return false;
}

// The launcher's image, where its payload lies, and the payload offset of a piece of noise.bin
// that level 1 kept as it is: a literal.
struct DamageTarget {
    std::string image;
    EmbeddedPayload payload;
    std::size_t literal = 0;
};

DamageTarget damage_target(const wchar_t* name, const std::string& noise) {
    DamageTarget target;
    target.image = read_file(launcher_path(name));
    EXPECT_TRUE(find_embedded_payload(target.image, target.payload));
    const std::size_t found = target.image.find(noise.substr(noise.size() / 2, 16));
    EXPECT_NE(found, std::string::npos);
    target.literal = found - target.payload.start;
    EXPECT_LT(target.literal, target.payload.length);
    return target;
}

// Runs a copy of a launcher as a user would, from a scratch current directory that holds a
// canary file and folder, with the temporary directory, and so the run directory, inside the
// scratch folder too. Afterwards everything in the scratch folder is as before, but for the one run
// directory that a failed run may leave and, when the application ran, its marker file.
struct DamagedRun {
    ProcessResult result;
    bool application_ran = false;
    std::string noise_seen;          // hash and size of noise.bin as the application read it
    std::size_t run_directories = 0; // left in the temp folder
};

DamagedRun run_damaged_copy(const std::string& image) {
    ScratchDirectory scratch;
    const std::wstring exe = scratch.path() + L"\\app.exe";
    const std::wstring cwd = scratch.path() + L"\\cwd";
    const std::wstring temp = scratch.path() + L"\\temp";
    const std::wstring marker = scratch.path() + L"\\application-ran";
    CreateDirectoryW(cwd.c_str(), nullptr);
    CreateDirectoryW(temp.c_str(), nullptr);
    write_file(cwd + L"\\canary.txt", "a user's file");
    // Where a name "..\\..\\victim.txt" would lead from the run directory.
    write_file(scratch.path() + L"\\victim.txt", "a user's file above the temporary directory");
    CreateDirectoryW((cwd + L"\\canary folder").c_str(), nullptr);
    write_file(cwd + L"\\canary folder\\inner.txt", "a user's file in a folder");
    write_file(exe, image);
    const std::map<std::wstring, std::string> before = tree(scratch.path());

    ProcessOptions options;
    options.current_directory = cwd;
    options.environment = {{L"TMP", temp}, {L"TEMP", temp}, {L"BRUVIK_E2E_MARKER", marker}};
    DamagedRun run;
    run.result = run_process(exe, L"app.exe report", options);
    const Report report = parse_report(run.result.standard_output);
    const auto noise = report.files.find(L"noise.bin");
    if (noise != report.files.end()) {
        run.noise_seen = noise->second.hash + " " + std::to_string(noise->second.size);
    }

    std::map<std::wstring, std::string> after = tree(scratch.path());
    run.application_ran = after.erase(L"application-ran") == 1;
    std::set<std::wstring> run_directories;
    for (auto entry = after.begin(); entry != after.end();) {
        const std::wstring& name = entry->first;
        if (name.rfind(L"temp\\onefile_", 0) == 0) {
            run_directories.insert(name.substr(0, name.find(L'\\', 5)));
            entry = after.erase(entry);
        } else {
            ++entry;
        }
    }
    EXPECT_LE(run_directories.size(), 1u);
    EXPECT_EQ(after, before);
    run.run_directories = run_directories.size();
    return run;
}

TEST(EndToEnd, DamagedExecutableNeverRunsItsApplication) {
    const std::string noise = read_file(L"Z:" + windows_path(E2E_DAMAGE_FOLDER) + L"\\noise.bin");
    ASSERT_EQ(noise.size(), 400000u);
    const DamageTarget target = damage_target(L"e2e_damage", noise);
    ASSERT_FALSE(HasFailure());
    const std::string& image = target.image;
    const EmbeddedPayload& payload = target.payload;
    const std::size_t start = payload.start;
    // "ZEQ", a frame with the checksum flag and a 2^27 window, and the standard trailer.
    ASSERT_EQ(image.substr(start, 9), std::string("ZEQ\x28\xb5\x2f\xfd\x04\x88", 9));
    ASSERT_EQ(image.at(start + payload.length - 9), '\0');
    ASSERT_EQ(read_le(image, start + payload.length - 8, 8), payload.length - 8);
    const std::size_t checksum = payload.length - 9 - 4;

    const std::string no_decode = "Error, couldn't decode attached data.\r\n";
    const struct {
        const char* what;
        std::size_t at;    // payload offset of the byte to change
        unsigned char bit; // flipped there; 0: the payload is cut to at bytes instead
        std::string message;
    } cases[] = {
        {"a literal", target.literal, 0x01, no_decode},
        {"the first block header's size", 9 + 2, 0x80, no_decode},
        {"the frame magic", 3, 0x01, no_decode},
        {"the window descriptor: 2^29 bytes", 8, 0x10, no_decode},
        {"the checksum", checksum + 3, 0x01, no_decode},
        {"the checksum's first byte", checksum, 0x80, no_decode},
        {"a payload cut in its middle", payload.length / 2, 0, no_decode},
        {"a payload cut before its checksum's last byte", checksum + 3, 0, no_decode},
        {"the payload magic", 0, 0x01, "Error, couldn't find attached data header.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = image;
        if (c.bit != 0) {
            damaged.at(start + c.at) ^= static_cast<char>(c.bit);
        } else {
            write_le64(damaged, payload.length_field, c.at);
        }
        const DamagedRun run = run_damaged_copy(damaged);
        EXPECT_EQ(run.result.exit_code, 2u);
        EXPECT_EQ(run.result.standard_output, c.message);
        EXPECT_EQ(run.result.standard_error, "");
        EXPECT_FALSE(run.application_ran);
    }
}

// A copy of image that carries payload instead of its own, in the same payload section.
std::string with_payload(const std::string& image, const std::string& payload) {
    EmbeddedPayload place;
    EXPECT_TRUE(find_embedded_payload(image, place));
    EXPECT_LE(payload.size(), place.length);
    std::string copy = image;
    copy.replace(place.start, payload.size(), payload);
    write_le64(copy, place.length_field, payload.size());
    return copy;
}

// The one table of names, in both forms of payload: a name that leads out of the run directory,
// that Windows maps onto another name or a device, or that names one file with another, ends
// the run before the application starts and writes nothing outside the run directory (the
// canaries of run_damaged_copy, and one where "..\..\" leads); the names that must pass are
// unpacked and the application runs. The fixtures' frames agree with their index, so in the
// indexed form only the check of the names can tell.
TEST(EndToEnd, EveryNameOfAPayloadMeansOneFileInTheRunDirectory) {
    const std::string carrier = read_file(launcher_path(L"e2e_damage"));
    const std::vector<PayloadNameCase>& cases = payload_name_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const PayloadNameCase& c = cases[i];
        const std::wstring last(c.names.back().begin(), c.names.back().end());
        SCOPED_TRACE(narrow(last.substr(0, 40)));
        for (const wchar_t* form : {L"sequential", L"indexed"}) {
            SCOPED_TRACE(narrow(form));
            const std::string fixture =
                read_file(L"Z:" + windows_path(E2E_NAME_FIXTURES) + L"\\case-" +
                          std::to_wstring(i) + L"-" + form + L".zeq");
            ASSERT_GT(fixture.size(), 3u);
            const DamagedRun run = run_damaged_copy(with_payload(carrier, fixture));
            if (!c.refused.empty()) {
                EXPECT_EQ(run.result.exit_code, 2u);
                EXPECT_EQ(run.result.standard_output, "Error, couldn't decode attached data.\r\n");
                EXPECT_EQ(run.result.standard_error, "");
                EXPECT_FALSE(run.application_ran);
                continue;
            }
            EXPECT_EQ(run.result.exit_code, 0u) << run.result.standard_error;
            EXPECT_TRUE(run.application_ran);
            const Report report = parse_report(run.result.standard_output);
            // Folders that differ only in case are one: the file lies in the first one made.
            for (const std::u16string_view name : c.names) {
                const std::wstring wide(name.begin(), name.end());
                const auto same = [&wide](const auto& file) {
                    return CompareStringOrdinal(file.first.c_str(), -1, wide.c_str(), -1, TRUE) ==
                           CSTR_EQUAL;
                };
                EXPECT_EQ(std::count_if(report.files.begin(), report.files.end(), same), 1)
                    << narrow(wide);
            }
        }
    }
}

// Without the checksum the same flipped bit goes unnoticed: the application runs, and on an
// altered file.
TEST(EndToEnd, WithoutChecksumsADamagedLiteralReachesTheApplication) {
    const std::string noise = read_file(L"Z:" + windows_path(E2E_DAMAGE_FOLDER) + L"\\noise.bin");
    const DamageTarget target = damage_target(L"e2e_damage_no_checksum", noise);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(static_cast<unsigned char>(target.image.at(target.payload.start + 7)), 0x00);
    std::string damaged = target.image;
    damaged.at(target.payload.start + target.literal) ^= 0x01;
    const DamagedRun run = run_damaged_copy(damaged);
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.standard_output;
    EXPECT_TRUE(run.application_ran);
    EXPECT_NE(run.noise_seen, "");
    EXPECT_NE(run.noise_seen, fnv1a(noise) + " " + std::to_string(noise.size()));
}

// The run directory that the application wrote into ready, or empty while there is none.
std::wstring read_ready_file(const std::wstring& ready) {
    UniqueFileHandle file(CreateFileW(ready.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
    wchar_t text[4096];
    DWORD got = 0;
    if (!file || !ReadFile(file.get(), text, sizeof text, &got, nullptr)) {
        return L"";
    }
    return std::wstring(text, got / sizeof(wchar_t));
}

SCENARIO(interrupt_launcher) {
    const std::wstring ready = scenario_argument(0);
    const std::wstring program = launcher_path(L"e2e_app");
    std::wstring directory;
    bool unpacked = false;
    const int failed_step =
        interrupt_from_own_console(program, command_line(program, {L"ready", ready}), [&] {
            directory = read_ready_file(ready);
            unpacked = !directory.empty() && path_exists(directory + L"\\main.dll");
            return !directory.empty();
        });
    if (failed_step != 0) {
        return failed_step;
    }
    if (!unpacked) {
        return 25;
    }
    return path_exists(directory) ? 26 : 0;
}

TEST(EndToEnd, ConsoleInterruptDuringARunRemovesTheRunDirectory) {
    ScratchDirectory scratch;
    const std::wstring ready = scratch.path() + L"\\ready.txt";
    // The launcher inherits the scenario's current directory.
    const CanaryDirectory current;
    ProcessOptions options;
    options.current_directory = current.path();
    const ProcessResult result = run_scenario("interrupt_launcher", options, quote_argument(ready));
    EXPECT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    EXPECT_TRUE(current.untouched());
}

std::wstring version_string(const std::vector<unsigned char>& block, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(block.data(), query.c_str(), &value, &length)) {
        return L"(missing)";
    }
    return length == 0 ? L"" : std::wstring(static_cast<const wchar_t*>(value));
}

// The widths of the images in the executable's icon group.
std::multiset<unsigned> icon_widths(const std::wstring& path) {
    std::multiset<unsigned> widths;
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    const auto* directory =
        group ? static_cast<const unsigned char*>(LockResource(LoadResource(module, group)))
              : nullptr;
    if (directory != nullptr) {
        const unsigned count = directory[4] | (directory[5] << 8);
        for (unsigned i = 0; i < count; ++i) {
            widths.insert(directory[6 + 14 * i]);
        }
    }
    if (module != nullptr) {
        FreeLibrary(module);
    }
    return widths;
}

// The executable's version information block; empty when it has none.
std::vector<unsigned char> version_block(const std::wstring& path) {
    DWORD ignored = 0;
    std::vector<unsigned char> block(GetFileVersionInfoSizeW(path.c_str(), &ignored));
    if (!block.empty() &&
        !GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data())) {
        block.clear();
    }
    return block;
}

TEST(EndToEnd, LauncherLinkedByTheBuildSystemRunsAlike) {
    const ProcessResult result = run_launcher(L"e2e_cmake_app", {L"exit", L"0x80000005"});
    EXPECT_EQ(result.exit_code, 0x80000005u) << result.standard_error;
    const Report report = parse_report(result.standard_output);
    expect_fresh_run_directory(report);
    EXPECT_EQ(report.files, application_folder_files());
    EXPECT_FALSE(path_exists(report.directory()));

    const std::wstring path = launcher_path(L"e2e_cmake_app");
    const std::vector<unsigned char> block = version_block(path);
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(version_string(block, L"ProductName"), L"E2E CMake App");
    EXPECT_EQ(version_string(block, L"FileVersion"), L"2.0.0.1");
    EXPECT_EQ(version_string(block, L"OriginalFilename"), L"e2e_cmake_app.exe");
    EXPECT_EQ(icon_widths(path), (std::multiset<unsigned>{16, 32, 48, 0}));
}

TEST(EndToEnd, ExecutableCarriesVersionInformationIconsAndManifest) {
    const std::wstring path = launcher_path(L"e2e_app");
    const std::vector<unsigned char> block = version_block(path);
    ASSERT_FALSE(block.empty());
    const std::pair<const wchar_t*, std::wstring> strings[] = {
        {L"CompanyName", L"Bruvik \"Test\" \\ Co \u00c6r\u00f8"},
        {L"ProductName", L"E2E App"},
        {L"FileVersion", L"1.2.3.4"},
        {L"ProductVersion", L"1.2.3.4"},
        {L"FileDescription", L"End-to-end test application"},
        {L"InternalName", L"e2e_app.exe"},
        {L"OriginalFilename", L"e2e_app.exe"},
    };
    for (const auto& [name, expected] : strings) {
        EXPECT_EQ(version_string(block, name), expected) << narrow(name);
    }
    // What the build tool fills in when it is given no strings.
    const std::wstring plain = launcher_path(L"e2e_no_entry");
    const std::vector<unsigned char> plain_block = version_block(plain);
    ASSERT_FALSE(plain_block.empty());
    const std::pair<const wchar_t*, std::wstring> defaults[] = {
        {L"CompanyName", L""},
        {L"ProductName", L"e2e_no_entry"},
        {L"FileVersion", L"1.0.0.0"},
        {L"ProductVersion", L"1.0.0.0"},
        {L"FileDescription", L"e2e_no_entry"},
    };
    for (const auto& [name, expected] : defaults) {
        EXPECT_EQ(version_string(plain_block, name), expected) << narrow(name);
    }
    void* fixed = nullptr;
    UINT fixed_length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &fixed, &fixed_length));
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    EXPECT_EQ(info->dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(info->dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(info->dwProductVersionMS, 0x00010002u);

    // The default icon's four images; 0 stands for 256 pixels.
    EXPECT_EQ(icon_widths(path), (std::multiset<unsigned>{16, 32, 48, 0}));
    // One given with --icon replaces it.
    EXPECT_EQ(icon_widths(launcher_path(L"e2e_not_a_library")), (std::multiset<unsigned>{1}));

    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    HRSRC manifest_resource = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(manifest_resource, nullptr);
    const std::string manifest(
        static_cast<const char*>(LockResource(LoadResource(module, manifest_resource))),
        SizeofResource(module, manifest_resource));
    for (const char* expected :
         {"<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<",
          "level=\"asInvoker\" uiAccess=\"false\"", "name=\"Microsoft.Windows.Common-Controls\"",
          "version=\"6.0.0.0\"", "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
          "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
          "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
        EXPECT_NE(manifest.find(expected), std::string::npos) << expected;
    }
    FreeLibrary(module);
}

} // namespace

// Every form of payload unpacks to the folder it was packed from, byte for byte: the indexed
// form of the build tool, decoded on several threads (a small tree, many small files in many
// folders, a few large files over many frames), and the sequential form.
TEST(EndToEnd, EveryFormUnpacksTheFolderByteForByte) {
    const struct {
        const wchar_t* launcher;
        const char* folder;
        std::size_t files;
    } cases[] = {
        {L"e2e_app", E2E_APP_FOLDER, 5},
        {L"e2e_app_single_frame", E2E_APP_FOLDER, 5},
        {L"e2e_many", E2E_MANY_FOLDER, 2001},
        {L"e2e_large", E2E_LARGE_FOLDER, 2041},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.launcher));
        ProcessOptions options;
        options.timeout_ms = 300000;
        const ProcessResult result = run_launcher(c.launcher, {L"report"}, options);
        ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
        EXPECT_EQ(result.standard_error, "");
        const Report report = parse_report(result.standard_output);
        expect_fresh_run_directory(report);
        EXPECT_EQ(report.files.size(), c.files);
        EXPECT_EQ(report.files, folder_files(c.folder));
        EXPECT_TRUE(gone_within_a_minute(report.directory()));
    }
}

namespace {

// Where the index of an indexed payload lies in a launcher's image (common/payload_index.h).
struct IndexPlace {
    std::size_t contents = 0;
    std::size_t size = 0;
    std::size_t frames = 0;
    std::size_t records = 0;
    std::size_t names = 0;
    std::size_t frame_count = 0;
    std::size_t record_count = 0;

    std::size_t frame(std::size_t i, std::size_t field) const { return frames + 24 * i + field; }
    std::size_t record(std::size_t i, std::size_t field) const { return records + 24 * i + field; }
};

IndexPlace index_place(const std::string& image, const EmbeddedPayload& payload) {
    IndexPlace place;
    const std::size_t frame = payload.start + 3;
    EXPECT_EQ(read_le(image, frame, 4), payload_index_magic);
    place.size = read_le(image, frame + 4, 4);
    place.contents = frame + 8;
    place.record_count = read_le(image, place.contents + 12, 4);
    place.frame_count = read_le(image, place.contents + 16, 4);
    place.frames = place.contents + payload_index_header_size;
    place.records = place.frames + 24 * place.frame_count;
    place.names = place.records + 24 * place.record_count;
    return place;
}

void write_le(std::string& bytes, std::size_t at, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes.at(at + i) = static_cast<char>(value >> (8 * i));
    }
}

void add_le(std::string& bytes, std::size_t at, std::int64_t delta, int count) {
    write_le(bytes, at, read_le(bytes, at, count) + delta, count);
}

void write_name(std::string& image, const IndexPlace& place, std::size_t record,
                const std::wstring& name) {
    const std::size_t units = read_le(image, place.record(record, 20), 4);
    ASSERT_EQ(units, name.size());
    const std::size_t at = place.names + 2 * read_le(image, place.record(record, 16), 4);
    for (std::size_t i = 0; i < units; ++i) {
        write_le(image, at + 2 * i, name[i], 2);
    }
}

// The index's own checksum, made to fit what was changed.
void reseal(std::string& image, const IndexPlace& place) {
    write_le(image, place.contents + 8,
             crc32_of(image.data() + place.contents + 12, place.size - 12), 4);
}

} // namespace

// An index that does not agree with its payload, or whose frames do not decode to what it
// says, is a damaged payload like any other: the decode message, exit code 2, and the
// application never runs. Each case changes one thing and, when it changes the index but not
// its checksum, gives the index a checksum that fits.
TEST(EndToEnd, DamagedIndexNeverRunsItsApplication) {
    const std::string noise = read_file(L"Z:" + windows_path(E2E_INDEX_DAMAGE_FOLDER) + L"\\b.bin");
    ASSERT_EQ(noise.size(), 34000000u);
    DamageTarget target;
    target.image = read_file(launcher_path(L"e2e_index_damage"));
    ASSERT_TRUE(find_embedded_payload(target.image, target.payload));
    const EmbeddedPayload& payload = target.payload;
    const IndexPlace place = index_place(target.image, payload);
    ASSERT_FALSE(HasFailure());
    // main.dll, a.bin, b.bin; b.bin begins in the first frame and ends in the second.
    ASSERT_EQ(place.record_count, 3u);
    ASSERT_EQ(place.frame_count, 2u);
    const std::size_t literal = target.image.find(noise.substr(noise.size() - 100000, 16));
    ASSERT_NE(literal, std::string::npos);
    // The first frame, longer than the reader's window, names its window in a descriptor of its
    // own: no single-segment flag in the frame header descriptor.
    const std::size_t first_frame = payload.start + read_le(target.image, place.frame(0, 0), 8);
    ASSERT_EQ(target.image.at(first_frame + 4) & 0x20, 0);
    // The descriptor: a power of two (no mantissa) within what the launcher allows.
    ASSERT_EQ(target.image.at(first_frame + 5) & 7, 0);
    ASSERT_LE(static_cast<unsigned char>(target.image.at(first_frame + 5)),
              (payload_index_window_log - 10) << 3);

    using Damage = void (*)(std::string&, const IndexPlace&, const EmbeddedPayload&);
    const struct {
        const char* what;
        Damage damage;
    } cases[] = {
        {"a flipped index checksum",
         [](std::string& image, const IndexPlace& place, const EmbeddedPayload&) {
             image.at(place.contents + 8) ^= 0x01;
         }},
        {"an unknown version",
         [](std::string& image, const IndexPlace& place, const EmbeddedPayload&) {
             write_le(image, place.contents + 4, payload_index_version + 1, 4);
             reseal(image, place);
         }},
        {"a frame offset past the payload",
         [](std::string& image, const IndexPlace& place, const EmbeddedPayload& payload) {
             write_le(image, place.frame(1, 0), payload.length + 1, 8);
             reseal(image, place);
         }},
        {"a frame's compressed size one byte short",
         [](std::string& image, const IndexPlace& place, const EmbeddedPayload&) {
             add_le(image, place.frame(1, 16), -1, 4);
             reseal(image, place);
         }},
        {"decoded frame sizes that disagree with the frames",
         [](std::string& image, const IndexPlace& place, const EmbeddedPayload&) {
             add_le(image, place.frame(0, 20), -1, 4);
             add_le(image, place.frame(1, 8), -1, 8);
             add_le(image, place.frame(1, 20), 1, 4);
             reseal(image, place);
         }},
        {"record sizes that disagree with the stream",
         [](std::string& image, const IndexPlace& place, const EmbeddedPayload&) {
             add_le(image, place.record(1, 8), 1, 8);
             add_le(image, place.record(2, 0), 1, 8);
             add_le(image, place.record(2, 8), -1, 8);
             reseal(image, place);
         }},
        {"a name that leads out of the run directory",
         [](std::string& image, const IndexPlace& place, const EmbeddedPayload&) {
             write_name(image, place, 1, L"..\\ab");
             reseal(image, place);
         }},
        {"a name that the stream does not hold",
         [](std::string& image, const IndexPlace& place, const EmbeddedPayload&) {
             write_name(image, place, 1, L"c.bin");
             reseal(image, place);
         }},
        {"two names for one file",
         [](std::string& image, const IndexPlace& place, const EmbeddedPayload&) {
             write_name(image, place, 2, L"A.BIN");
             reseal(image, place);
         }},
        {"a frame that asks for twice the reader's window",
         [](std::string& image, const IndexPlace& place, const EmbeddedPayload& payload) {
             const std::size_t frame = payload.start + read_le(image, place.frame(0, 0), 8);
             image.at(frame + 5) = static_cast<char>((payload_index_window_log + 1 - 10) << 3);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = target.image;
        c.damage(damaged, place, payload);
        const DamagedRun run = run_damaged_copy(damaged);
        EXPECT_EQ(run.result.exit_code, 2u);
        EXPECT_EQ(run.result.standard_output, "Error, couldn't decode attached data.\r\n");
        EXPECT_EQ(run.result.standard_error, "");
        EXPECT_FALSE(run.application_ran);
    }
    {
        SCOPED_TRACE("a literal in the second frame");
        std::string damaged = target.image;
        damaged.at(literal) ^= 0x01;
        const DamagedRun run = run_damaged_copy(damaged);
        EXPECT_EQ(run.result.exit_code, 2u);
        EXPECT_EQ(run.result.standard_output, "Error, couldn't decode attached data.\r\n");
        EXPECT_FALSE(run.application_ran);
    }
    {
        SCOPED_TRACE("the intact copy");
        const DamagedRun run = run_damaged_copy(target.image);
        EXPECT_EQ(run.result.exit_code, 0u) << run.result.standard_output;
        EXPECT_TRUE(run.application_ran);
    }
    {
        // Another writer may use the whole window that an index allows: fewer threads then
        // decode, in the same memory.
        SCOPED_TRACE("a first frame that asks for the largest window allowed");
        std::string larger = target.image;
        larger.at(first_frame + 5) = static_cast<char>((payload_index_window_log - 10) << 3);
        const DamagedRun run = run_damaged_copy(larger);
        EXPECT_EQ(run.result.exit_code, 0u) << run.result.standard_output;
        EXPECT_TRUE(run.application_ran);
    }
}

namespace {

// The one process that parent_id has made, or an empty handle while there is none.
UniqueHandle child_of(DWORD parent_id) {
    UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!snapshot || !Process32FirstW(snapshot.get(), &entry)) {
        return UniqueHandle();
    }
    do {
        if (entry.th32ParentProcessID == parent_id && entry.th32ProcessID != parent_id) {
            return UniqueHandle(
                OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE,
                            entry.th32ProcessID));
        }
    } while (Process32NextW(snapshot.get(), &entry));
    return UniqueHandle();
}

// Whether process's environment block, as it stands in its memory, still holds the variable
// name: nullopt when it cannot be read.
std::optional<bool> environment_holds(HANDLE process, const std::wstring& name) {
    using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    if (query == nullptr ||
        query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) {
        return std::nullopt;
    }
    // PEB.ProcessParameters at 0x20, RTL_USER_PROCESS_PARAMETERS.Environment at 0x80.
    const auto read_pointer = [process](std::uintptr_t at, std::uintptr_t& value) {
        SIZE_T got = 0;
        return ReadProcessMemory(process, reinterpret_cast<void*>(at), &value, sizeof value,
                                 &got) &&
               got == sizeof value;
    };
    std::uintptr_t parameters = 0;
    std::uintptr_t environment = 0;
    if (!read_pointer(reinterpret_cast<std::uintptr_t>(basic.PebBaseAddress) + 0x20, parameters) ||
        !read_pointer(parameters + 0x80, environment)) {
        return std::nullopt;
    }
    // Page by page up to the empty entry that ends the block.
    std::wstring block;
    std::uintptr_t at = environment;
    while (block.find(std::wstring(2, L'\0')) == std::wstring::npos && block.size() < 65536) {
        wchar_t page[2048];
        const std::uintptr_t until = (at / sizeof page + 1) * sizeof page;
        SIZE_T got = 0;
        if (!ReadProcessMemory(process, reinterpret_cast<void*>(at), page, until - at, &got) ||
            got != until - at) {
            return std::nullopt;
        }
        block.append(page, got / sizeof(wchar_t));
        at = until;
    }
    const std::wstring entry = name + L"=";
    return block.rfind(entry, 0) == 0 || block.find(L'\0' + entry) != std::wstring::npos;
}

} // namespace

// A parent ended by another process while it unpacks, without any say in it, takes along the
// child it has made meanwhile: that child waits for its files, or finds no parent at all, and
// ends without running the application. Nothing of the run is left running. The run
// directory of the ended parent stays, for the sweep of a later run; nothing outside it
// changes.
TEST(EndToEnd, ParentEndedWhileUnpackingLeavesNoProcessRunning) {
    CanaryDirectory current;
    ScratchDirectory temp;
    ScratchDirectory observed;
    const std::wstring marker = observed.path() + L"\\ran.txt";
    const std::wstring program = launcher_path(L"e2e_large");
    std::wstring command_line = quote_argument(program) + L" report";
    RunProcesses processes;
    processes.job = make_run_job();
    ASSERT_NE(processes.job, nullptr);
    UniqueHandle job(processes.job);

    // What the run is given passes through this process's environment.
    const std::pair<const wchar_t*, std::wstring> given[] = {
        {L"TEMP", temp.path()}, {L"TMP", temp.path()}, {L"BRUVIK_E2E_MARKER", marker}};
    std::vector<std::optional<std::wstring>> own;
    for (const auto& [name, value] : given) {
        std::vector<wchar_t> buffer(32768);
        const DWORD length = GetEnvironmentVariableW(name, buffer.data(), 32768);
        own.push_back(length > 0 ? std::optional<std::wstring>(buffer.data()) : std::nullopt);
        SetEnvironmentVariableW(name, value.c_str());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    UniqueProcessInformation created;
    const BOOL started =
        CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                       CREATE_SUSPENDED, nullptr, current.path().c_str(), &startup, created.put());
    for (std::size_t i = 0; i < own.size(); ++i) {
        SetEnvironmentVariableW(given[i].first, own[i] ? own[i]->c_str() : nullptr);
    }
    ASSERT_TRUE(started);
    UniqueHandle parent = created.take_process();
    UniqueHandle thread = created.take_thread();
    ASSERT_TRUE(AssignProcessToJobObject(processes.job, parent.get()));
    ASSERT_NE(ResumeThread(thread.get()), static_cast<DWORD>(-1));

    // The child appears while the 320 MiB of the folder are still being unpacked.
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (processes.alive() < 2 && GetTickCount64() < deadline &&
           WaitForSingleObject(parent.get(), 0) == WAIT_TIMEOUT) {
        Sleep(1);
    }
    ASSERT_EQ(processes.alive(), 2u);
    // Not before the child is inside its wait for the files: a parent ended inside its
    // CreateProcessW leaves the new process unstarted, with Wine as with Windows, which
    // finishes a process's start from the creating side. The child removes the variable that
    // names the event from its environment just before it waits; its own code runs then. The
    // unpacking of this folder takes seconds.
    UniqueHandle child;
    std::optional<bool> still_told = true;
    while (GetTickCount64() < deadline && WaitForSingleObject(parent.get(), 0) == WAIT_TIMEOUT &&
           (!child || still_told.value_or(true))) {
        if (!child) {
            child = child_of(GetProcessId(parent.get()));
        } else {
            still_told = environment_holds(child.get(), L"BRUVIK_ONEFILE_UNPACKED");
        }
        Sleep(1);
    }
    ASSERT_TRUE(child.valid());
    ASSERT_EQ(still_told, std::optional<bool>(false));
    ASSERT_EQ(WaitForSingleObject(child.get(), 0), WAIT_TIMEOUT);
    ASSERT_EQ(WaitForSingleObject(parent.get(), 0), WAIT_TIMEOUT);
    ASSERT_TRUE(TerminateProcess(parent.get(), 0xDEAD));
    ASSERT_EQ(WaitForSingleObject(parent.get(), 10000), WAIT_OBJECT_0);

    const ULONGLONG grace = GetTickCount64() + 10000;
    while (processes.alive() != 0 && GetTickCount64() < grace) {
        Sleep(10);
    }
    EXPECT_EQ(processes.alive(), 0u);
    EXPECT_FALSE(path_exists(marker));
    EXPECT_TRUE(current.untouched());
    const std::set<std::wstring> left = directory_entries(temp.path());
    ASSERT_LE(left.size(), 1u);
    if (!left.empty()) {
        EXPECT_EQ(left.begin()->rfind(L"onefile_", 0), 0u) << narrow(*left.begin());
    }
}

// A launcher that finds the child's signal of the unpacked files but no parent of its own was
// made to wait by a parent that is gone: it ends at once and silently, unpacks nothing and
// never takes the parent's role.
TEST(EndToEnd, SignalWithoutParentEndsAtOnce) {
    const std::wstring own_id = std::to_wstring(GetCurrentProcessId());
    for (const std::optional<std::wstring>& parent :
         {std::optional<std::wstring>(), std::optional<std::wstring>(own_id)}) {
        SCOPED_TRACE(parent ? narrow(*parent) : "no parent");
        ScratchDirectory temp;
        ScratchDirectory observed;
        const std::wstring marker = observed.path() + L"\\ran.txt";
        ProcessOptions options;
        options.environment = {{L"TEMP", temp.path()},
                               {L"TMP", temp.path()},
                               {L"BRUVIK_E2E_MARKER", marker},
                               {L"BRUVIK_ONEFILE_UNPACKED", L"4"},
                               {L"BRUVIK_ONEFILE_PARENT", parent}};
        const ProcessResult result = run_launcher(L"e2e_app", {L"report"}, options);
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.standard_error, "");
        EXPECT_FALSE(path_exists(marker));
        EXPECT_EQ(directory_entries(temp.path()), std::set<std::wstring>{});
    }
}

namespace {

const char not_made_by_parent[] = "Error, run directory not made by this run's parent.\r\n";

// A run of e2e_app that waits ("await") until the owner goes out of scope, in place's temp.
class LiveRun {
  public:
    explicit LiveRun(const RunPlace& place)
        : ready_(place.aside(L"ready.txt")), go_(place.aside(L"go.txt")) {
        thread_ = std::thread([this, &place] {
            result_ = run_launcher(L"e2e_app", {L"await", ready_, go_}, place.options());
        });
        for (int poll = 0; poll < 6000 && !path_exists(ready_); ++poll) {
            Sleep(10);
        }
        const std::string text = read_file(ready_);
        // UTF-16: the directory, a line feed, the published hold, a line feed.
        std::wstring wide(reinterpret_cast<const wchar_t*>(text.data()), text.size() / 2);
        const std::size_t line_end = wide.find(L'\n');
        directory_ = wide.substr(0, line_end);
        hold_ = line_end == std::wstring::npos
                    ? L""
                    : wide.substr(line_end + 1, wide.find(L'\n', line_end + 1) - line_end - 1);
    }
    ~LiveRun() { finish(); }
    // Lets the application end; the run's exit code.
    DWORD finish() {
        if (thread_.joinable()) {
            write_file(go_, "");
            thread_.join();
        }
        return result_.exit_code;
    }
    const std::wstring& directory() const { return directory_; }
    const std::wstring& hold() const { return hold_; }
    // onefile_PID_TIME_RANDOM, split.
    std::wstring part(int index) const {
        std::wstring name = directory_.substr(directory_.find_last_of(L'\\') + 1);
        std::size_t start = 0;
        for (int i = 0; i <= index; ++i) {
            const std::size_t end = name.find(L'_', start);
            if (i == index) {
                return index == 3 ? name.substr(start) : name.substr(start, end - start);
            }
            start = end + 1;
        }
        return L"";
    }

  private:
    std::wstring ready_;
    std::wstring go_;
    std::thread thread_;
    ProcessResult result_;
    std::wstring directory_;
    std::wstring hold_;
};

// A folder made by someone else for a child to run from, with a library of their own.
void make_foreign_folder(const std::wstring& folder) {
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << narrow(folder);
    ASSERT_TRUE(CopyFileW((L"Z:" + windows_path(E2E_APP_FOLDER) + L"\\main.dll").c_str(),
                          (folder + L"\\main.dll").c_str(), TRUE));
}

} // namespace

// An instance whose inherited values name a directory other than the one that its live parent
// made for the run, or name it in any but the exact forms, runs nothing of it: it loads no
// library, changes nothing and ends with exit code 2. The same values as the run's own, from
// the run's own temp folder, are the one way in.
TEST(EndToEnd, ChildRunsOnlyFromTheDirectoryThatItsParentHolds) {
    RunPlace place;
    LiveRun live(place);
    ASSERT_FALSE(live.directory().empty());
    ASSERT_TRUE(!live.hold().empty() && all_of(live.hold(), digits)) << narrow(live.hold());
    const std::wstring pid = live.part(1);
    const std::wstring time_us = live.part(2);
    const std::wstring random = live.part(3);
    ASSERT_EQ(live.directory(),
              place.temp() + L"\\onefile_" + pid + L"_" + time_us + L"_" + random);

    // The attacker's temp folder, two levels below a folder of their own.
    ScratchDirectory attacker;
    const std::wstring above = attacker.path() + L"\\above";
    const std::wstring temp = above + L"\\temp";
    ASSERT_TRUE(CreateDirectoryW(above.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
    const std::wstring premade = L"onefile_" + pid + L"_000000_AAAAAAAAAAA";
    const std::wstring copied = L"onefile_" + pid + L"_" + time_us + L"_" + random;
    make_foreign_folder(temp + L"\\" + premade);
    make_foreign_folder(temp + L"\\" + copied);
    make_foreign_folder(attacker.path() + L"\\anywhere");
    make_foreign_folder(above + L"\\anywhere");
    const std::map<std::wstring, std::string> attacker_tree = tree(attacker.path());
    ScratchDirectory observed;
    const std::wstring marker = observed.path() + L"\\ran.txt";

    using Value = std::optional<std::wstring>;
    struct Case {
        const char* what;
        Value parent, time_us, random, hold;
    };
    const Value real_hold = live.hold();
    const Case cases[] = {
        {"pre-made folder, no hold", pid, L"000000", L"AAAAAAAAAAA", std::nullopt},
        {"pre-made folder, the parent's hold", pid, L"000000", L"AAAAAAAAAAA", real_hold},
        {"the run's own name in another temp", pid, time_us, random, real_hold},
        {"traversal in RANDOM", pid, L"000000", L"y\\..\\..\\anywhere", real_hold},
        {"traversal in TIME_US", pid, L"0\\..\\..\\..\\anywhere", L"AAAAAAAAAAA", real_hold},
        {"short TIME_US", pid, L"00000", L"AAAAAAAAAAA", real_hold},
        {"long TIME_US", pid, L"0000000", L"AAAAAAAAAAA", real_hold},
        {"short RANDOM", pid, L"000000", L"AAAAAAAAAA", real_hold},
        {"long RANDOM", pid, L"000000", L"AAAAAAAAAAAA", real_hold},
        {"RANDOM outside base64url", pid, L"000000", L"AAAAAAAAAA.", real_hold},
        {"malformed hold", pid, time_us, random, L"12x"},
        {"another handle of the parent", pid, L"000000", L"AAAAAAAAAAA", L"4"},
        {"no hold for the run's own name", pid, time_us, random, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessOptions options;
        options.environment = {{L"TEMP", temp},
                               {L"TMP", temp},
                               {L"BRUVIK_E2E_MARKER", marker},
                               {L"BRUVIK_ONEFILE_PARENT", c.parent},
                               {L"BRUVIK_ONEFILE_TIME_US", c.time_us},
                               {L"BRUVIK_ONEFILE_RANDOM", c.random},
                               {L"BRUVIK_ONEFILE_HOLD", c.hold}};
        const ProcessResult result = run_launcher(L"e2e_app", {L"report"}, options);
        EXPECT_EQ(result.exit_code, 2u) << result.standard_output << result.standard_error;
        EXPECT_EQ(result.standard_output, not_made_by_parent);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_FALSE(path_exists(marker));
        EXPECT_EQ(tree(attacker.path()), attacker_tree);
    }
    // The parent's id with a sign or a blank in front is no process id at all: the instance is
    // a parent of its own, in a new directory, and nothing of the attacker's folder is used.
    for (const std::wstring& signed_parent : {L" +" + pid, L"+" + pid, L" " + pid}) {
        SCOPED_TRACE(narrow(signed_parent));
        ProcessOptions options;
        options.environment = {{L"TEMP", temp},
                               {L"TMP", temp},
                               {L"BRUVIK_ONEFILE_PARENT", signed_parent},
                               {L"BRUVIK_ONEFILE_TIME_US", L"000000"},
                               {L"BRUVIK_ONEFILE_RANDOM", L"AAAAAAAAAAA"},
                               {L"BRUVIK_ONEFILE_HOLD", real_hold}};
        const ProcessResult result = run_launcher(L"e2e_app", {L"report"}, options);
        ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
        const Report report = parse_report(result.standard_output);
        EXPECT_NE(report.env(L"BRUVIK_ONEFILE_PARENT"), signed_parent);
        EXPECT_NE(report.env(L"BRUVIK_ONEFILE_PARENT"), pid);
        EXPECT_EQ(report.directory().rfind(temp + L"\\onefile_", 0), 0u)
            << narrow(report.directory());
        EXPECT_NE(report.directory(), temp + L"\\" + premade);
        EXPECT_FALSE(path_exists(report.directory()));
        EXPECT_EQ(tree(attacker.path()), attacker_tree);
    }
    // The run's own values and temp folder: the instance takes the run's directory, as one
    // that the application starts does.
    ProcessOptions own = place.options();
    own.environment.insert(own.environment.end(), {{L"BRUVIK_ONEFILE_PARENT", pid},
                                                   {L"BRUVIK_ONEFILE_TIME_US", time_us},
                                                   {L"BRUVIK_ONEFILE_RANDOM", random},
                                                   {L"BRUVIK_ONEFILE_HOLD", real_hold}});
    const ProcessResult reused = run_launcher(L"e2e_app", {L"exit", L"5"}, own);
    EXPECT_EQ(reused.exit_code, 5u) << reused.standard_output << reused.standard_error;
    EXPECT_EQ(parse_report(reused.standard_output).directory(), live.directory());
    EXPECT_TRUE(path_exists(live.directory() + L"\\main.dll"));

    EXPECT_EQ(live.finish(), 0u);
    EXPECT_FALSE(path_exists(live.directory()));
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}

// An application that starts its own executable again and ends: the new instance reads every
// file of the run once the first instance and the parent have ended, and removes the
// directory when it ends itself.
TEST(EndToEnd, RestartedApplicationKeepsItsFilesUntilItEnds) {
    RunPlace place;
    const ProcessResult result = run_launcher(L"e2e_app", {L"restart"}, place.options());
    // The output is the second instance's, whose end the pipe waits for.
    ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    const Report report = parse_report(result.standard_output);
    ASSERT_EQ(report.argv.size(), 3u) << result.standard_output;
    EXPECT_EQ(report.argv[1], L"outlive");
    EXPECT_EQ(report.directory().rfind(place.temp() + L"\\onefile_", 0), 0u)
        << narrow(report.directory());
    EXPECT_EQ(report.files, application_folder_files());
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}

// A run that fails leaves its directory; the next run, of the same launcher or another,
// removes it once it is old while its own application runs, and ends with its own code.
TEST(EndToEnd, RunAfterAFailedOneEndsWithItsCodeAndTakesTheLeftover) {
    RunPlace place;
    const ProcessResult failed = run_launcher(L"e2e_bad_name", {L"report"}, place.options());
    EXPECT_EQ(failed.exit_code, 2u);
    const std::set<std::wstring> left = directory_entries(place.temp());
    ASSERT_EQ(left.size(), 1u);
    const std::wstring leftover = place.temp() + L"\\" + *left.begin();
    make_old(leftover);

    const ProcessResult good =
        run_launcher(L"e2e_app", {L"until_gone", leftover, L"7"}, place.options());
    EXPECT_EQ(good.exit_code, 7u) << good.standard_output << good.standard_error;
    EXPECT_FALSE(path_exists(leftover));
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
}

// A temp folder past MAX_PATH is used as it is; one that names nothing (backslashes only) ends
// the run before anything is written: no run directory appears in a drive's root or anywhere
// else outside the temp folder.
TEST(EndToEnd, LongTempFolderIsUsedAndOneThatNamesNothingIsRefused) {
    const std::set<std::wstring> root_before = directory_entries(L"C:\\");
    RunPlace place;
    std::wstring temp = place.temp();
    for (wchar_t letter : {L'a', L'b', L'c'}) {
        temp += L"\\" + std::wstring(100, letter);
        ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + temp).c_str(), nullptr));
    }
    ASSERT_GT(temp.size(), 300u);
    ProcessOptions options;
    options.environment = {{L"TMP", temp}, {L"TEMP", temp}};
    const ProcessResult result = run_launcher(L"e2e_app", {L"report"}, options);
    ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    const Report report = parse_report(result.standard_output);
    EXPECT_EQ(report.directory().rfind(temp + L"\\onefile_", 0), 0u) << narrow(report.directory());
    EXPECT_EQ(report.files, application_folder_files());
    EXPECT_EQ(directory_entries(L"\\\\?\\" + temp), std::set<std::wstring>{});

    options.environment = {{L"TMP", L"\\\\"}, {L"TEMP", L"\\\\"}};
    const ProcessResult refused = run_launcher(L"e2e_app", {L"report"}, options);
    EXPECT_EQ(refused.exit_code, 3u);
    EXPECT_EQ(refused.standard_output, "");
    EXPECT_EQ(
        refused.standard_error,
        "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\r\n");

    std::set<std::wstring> new_runs;
    for (const std::wstring& name : directory_entries(L"C:\\")) {
        if (root_before.count(name) == 0 && name.rfind(L"onefile_", 0) == 0) {
            new_runs.insert(name);
        }
    }
    EXPECT_EQ(new_runs, std::set<std::wstring>{});
    EXPECT_EQ(directory_entries(place.temp()), (std::set<std::wstring>{std::wstring(100, L'a')}));
}

// Numbers of the index that each look plausible but reach past what they describe: the last
// frame past the payload's end, and a file's size that wraps its end past 2^64 while the next
// file moves to match, so that every offset and total still adds up. The launcher refuses
// the index before it makes anything: the stream's headers, which would catch the wrapped
// size later, are never reached.
TEST(EndToEnd, IndexReachingPastItsPayloadOrWrappingNeverRunsItsApplication) {
    DamageTarget target;
    target.image = read_file(launcher_path(L"e2e_index_damage"));
    ASSERT_TRUE(find_embedded_payload(target.image, target.payload));
    const IndexPlace place = index_place(target.image, target.payload);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(place.record_count, 3u);
    ASSERT_EQ(place.frame_count, 2u);

    using Damage = void (*)(std::string&, const IndexPlace&, const EmbeddedPayload&);
    const struct {
        const char* what;
        Damage damage;
    } cases[] = {
        {"the last frame one byte past the payload's end",
         [](std::string& image, const IndexPlace& place, const EmbeddedPayload& payload) {
             write_le(image, place.frame(1, 16),
                      payload.length - read_le(image, place.frame(1, 0), 8) + 1, 4);
         }},
        {"a.bin's size wrapping its end to just before its contents",
         [](std::string& image, const IndexPlace& place, const EmbeddedPayload&) {
             const std::int64_t shift =
                 static_cast<std::int64_t>(read_le(image, place.record(1, 8), 8)) + 1;
             add_le(image, place.record(1, 8), -shift, 8);
             add_le(image, place.record(2, 0), -shift, 8);
             add_le(image, place.record(2, 8), shift, 8);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = target.image;
        c.damage(damaged, place, target.payload);
        reseal(damaged, place);
        const DamagedRun run = run_damaged_copy(damaged);
        EXPECT_EQ(run.result.exit_code, 2u);
        EXPECT_EQ(run.result.standard_output, "Error, couldn't decode attached data.\r\n");
        EXPECT_EQ(run.result.standard_error, "");
        EXPECT_FALSE(run.application_ran);
        EXPECT_EQ(run.run_directories, 0u);
    }
}

// A folder whose record stream is exactly one frame long: one frame in the index, none that
// decodes to nothing, and the launcher unpacks it byte for byte and runs it.
TEST(EndToEnd, AStreamOfExactlyOneFrameRuns) {
    const std::string image = read_file(launcher_path(L"e2e_one_frame"));
    EmbeddedPayload payload;
    ASSERT_TRUE(find_embedded_payload(image, payload));
    const IndexPlace place = index_place(image, payload);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(read_le(image, place.contents + 24, 8), payload_index_max_frame_size);
    EXPECT_EQ(place.frame_count, 1u);
    for (std::size_t i = 0; i < place.frame_count; ++i) {
        EXPECT_NE(read_le(image, place.frame(i, 20), 4), 0u) << i;
    }
    const ProcessResult result = run_launcher(L"e2e_one_frame", {L"report"});
    ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    const Report report = parse_report(result.standard_output);
    expect_fresh_run_directory(report);
    EXPECT_EQ(report.files.size(), 2u);
    EXPECT_EQ(report.files, folder_files(E2E_ONE_FRAME_FOLDER));
    EXPECT_FALSE(path_exists(report.directory()));
}
