#include "payload/unpacker.h"

#include "launcher/cleanup.h"
#include "launcher/first_file.h"
#include "launcher/launcher_state.h"
#include "payload/payload_reader.h"
#include "platform/run_stop.h"
#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/payload_builder.h"
#include "tests/windows/support/report_failure.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every scenario below runs in a fresh process, so the known directories and the reader start
// from zero. The unpacker's CreateDirectoryW and WriteFile calls are printed to standard output
// as they happen, with paths relative to trace_base.

// The run's state: the one that the console handler reaches, for the scenarios of a console
// event.
LauncherState& state = console_reached_state();

using CreateDirectoryFunction = BOOL(WINAPI*)(LPCWSTR, LPSECURITY_ATTRIBUTES);
using WriteFileFunction = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

enum class WriteMode { pass, fail, write_nothing };

CreateDirectoryFunction original_create_directory;
WriteFileFunction original_write_file;
std::wstring trace_base;
bool tracing = true;
int create_directory_calls = 0;
// Nonzero: CreateDirectoryW fails with this code; fake_success: it succeeds untouched.
DWORD injected_create_directory_error = 0;
constexpr DWORD fake_success = 0xFFFFFFFF;
DWORD write_limit = 0; // nonzero: WriteFile takes at most this many bytes
WriteMode write_mode = WriteMode::pass;
int write_calls = 0;
int console_event_after_write = 0; // nonzero: a console event follows this WriteFile call

// The console event's own thread: the handler returns once the main thread has stopped and the
// run directory is removed; then the process ends, as the default handler would end it.
void console_event_thread() {
    const BOOL handled = console_ctrl_handler(CTRL_C_EVENT);
    std::printf("handler returned %s, run %s\n", handled ? "TRUE" : "FALSE",
                path_exists(state.target_dir) ? "still there" : "removed");
    std::fflush(stdout);
    ExitProcess(0);
}

std::string shown(const wchar_t* path) {
    std::wstring text = path;
    if (!trace_base.empty() && text.rfind(trace_base, 0) == 0) {
        text.erase(0, trace_base.size());
    }
    return narrow(text);
}

BOOL WINAPI traced_create_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
    ++create_directory_calls;
    BOOL ok = FALSE;
    DWORD error = injected_create_directory_error;
    if (error == fake_success) {
        ok = TRUE;
        error = 0;
    } else if (error == 0) {
        ok = original_create_directory(path, attributes);
        error = ok ? 0 : GetLastError();
    }
    if (tracing) {
        std::printf("CreateDirectoryW %s = %s\n", shown(path).c_str(),
                    ok ? "ok" : ("error " + std::to_string(error)).c_str());
    }
    SetLastError(error);
    return ok;
}

BOOL WINAPI traced_write_file(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written,
                              LPOVERLAPPED overlapped) {
    if (write_mode == WriteMode::fail) {
        *written = 0;
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    if (write_mode == WriteMode::write_nothing) {
        *written = 0;
        return TRUE;
    }
    const DWORD take = write_limit != 0 && count > write_limit ? write_limit : count;
    const BOOL ok = original_write_file(file, bytes, take, written, overlapped);
    const DWORD error = GetLastError();
    if (tracing) {
        std::printf("WriteFile %lu = %lu\n", count, *written);
    }
    if (++write_calls == console_event_after_write) {
        std::thread(console_event_thread).detach();
        while (!state.stop.requested.load()) {
            Sleep(1);
        }
    }
    SetLastError(error);
    return ok;
}

struct TracedCalls {
    ImportHook create_directory{"kernel32.dll", "CreateDirectoryW",
                                reinterpret_cast<void*>(&traced_create_directory)};
    ImportHook write_file{"kernel32.dll", "WriteFile", reinterpret_cast<void*>(&traced_write_file)};

    explicit TracedCalls(const std::wstring& base) {
        trace_base = base;
        original_create_directory = create_directory.original<CreateDirectoryFunction>();
        original_write_file = write_file.original<WriteFileFunction>();
    }
};

void set_target_dir(const std::wstring& path) {
    std::wcscpy(state.target_dir, path.c_str());
}

// The scenario's one unpacking, and its payload.
RecordUnpack job;
std::vector<unsigned char> payload;

// Runs the unpacker over a payload of records, as the parent's run does.
void unpack(const std::vector<TestRecord>& records) {
    payload = build_payload(build_record_stream(records));
    report_failure(open_payload_reader(job.reader, payload_bytes(payload), state.cleanup_armed));
    report_failure(unpack_records(job, unpack_target(state)));
    report_failure(finish_payload_frame(job.reader));
    close_payload_reader(job.reader);
}

// The child's lookup of the main library in payload, below the target directory.
wchar_t first_file_path[first_file_path_capacity];
void locate_first(const std::vector<unsigned char>& located) {
    report_failure(locate_first_file(payload_bytes(located), state.target_dir, first_file_path));
}

// A name of exactly length units: 100-unit components, then one of 1 to 101 units.
std::wstring long_name(std::size_t length) {
    std::wstring name;
    while (length - name.size() > 101) {
        name += std::wstring(100, L'n') + L'\\';
    }
    name += std::wstring(length - name.size(), L'f');
    return name;
}

// Bytes 0, 1, ..., 250, 0, 1, ...: no two bytes at a distance below 251 are equal.
std::string varied_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

std::string without_carriage_returns(std::string text) {
    std::erase(text, '\r');
    return text;
}

std::wstring scratch_argument(const ScratchDirectory& scratch) {
    return L"\"" + scratch.path() + L"\"";
}

// ---- Whole payloads, parent role ----

struct UnpackCase {
    const char* name;
    std::vector<TestRecord> records;
    DWORD write_limit;
    std::string trace;
};

const std::vector<UnpackCase>& unpack_cases() {
    static const std::vector<UnpackCase> cases = {
        {"RecordsShareOneNewDirectory",
         {{L"main.dll", "MZ"}, {L"sub\\a.txt", "alpha"}, {L"sub\\b.txt", "beta"}},
         0,
         "CreateDirectoryW run = ok\n"
         "WriteFile 2 = 2\n"
         "CreateDirectoryW run\\sub = ok\n"
         "WriteFile 5 = 5\n"
         "WriteFile 4 = 4\n"},
        {"ThreeMissingLevelsOutermostFirst",
         {{L"main.dll", "MZ"}, {L"a\\b\\c\\deep.txt", "deep"}},
         0,
         "CreateDirectoryW run = ok\n"
         "WriteFile 2 = 2\n"
         "CreateDirectoryW run\\a\\b\\c = error 3\n"
         "CreateDirectoryW run\\a\\b = error 3\n"
         "CreateDirectoryW run\\a = ok\n"
         "CreateDirectoryW run\\a\\b = ok\n"
         "CreateDirectoryW run\\a\\b\\c = ok\n"
         "WriteFile 4 = 4\n"},
        {"ZeroSizeRecordIsEmptyFileWithoutWrite",
         {{L"main.dll", "MZ"}, {L"empty.txt", ""}, {L"next.txt", "next"}},
         0,
         "CreateDirectoryW run = ok\n"
         "WriteFile 2 = 2\n"
         "WriteFile 4 = 4\n"},
        {"LargeRecordGoesInChunks",
         {{L"main.dll", std::string(100000, 'x')}},
         0,
         "CreateDirectoryW run = ok\n"
         "WriteFile 32768 = 32768\n"
         "WriteFile 32768 = 32768\n"
         "WriteFile 32768 = 32768\n"
         "WriteFile 1696 = 1696\n"},
        // Every byte differs from the one 1000 places on, so a retry that wrote a chunk's
        // start again would show in the file.
        {"ShortWritesAreCompleted",
         {{L"main.dll", varied_bytes(2500)}},
         1000,
         "CreateDirectoryW run = ok\n"
         "WriteFile 2500 = 1000\n"
         "WriteFile 1500 = 1000\n"
         "WriteFile 500 = 500\n"},
    };
    return cases;
}

SCENARIO(unpack_case) {
    const UnpackCase& test_case = unpack_cases()[std::stoi(scenario_argument(0))];
    const std::wstring scratch = scenario_argument(1);
    set_target_dir(scratch + L"\\run");
    TracedCalls traced(scratch + L"\\");
    write_limit = test_case.write_limit;
    unpack(test_case.records);
    // The child's lookup after an unpacking in the same process, as a cache's first start makes
    // it: the first record's path, with no further call that makes or writes anything.
    locate_first(payload);
    std::printf("first_file_path %s\n", shown(first_file_path).c_str());
    return 0;
}

class UnpackCaseTest : public testing::TestWithParam<std::size_t> {};

TEST_P(UnpackCaseTest, WritesEveryRecordWithTheExpectedCalls) {
    const UnpackCase& test_case = unpack_cases()[GetParam()];
    ScratchDirectory scratch;
    const ProcessResult result = run_scenario(
        "unpack_case", {}, std::to_wstring(GetParam()) + L" " + scratch_argument(scratch));
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(without_carriage_returns(result.standard_output),
              test_case.trace + "first_file_path run\\main.dll\n");
    std::map<std::wstring, std::string> files;
    for (const TestRecord& record : test_case.records) {
        files[record.name] = record.contents;
    }
    for (const auto& [name, contents] : files) {
        EXPECT_EQ(read_file(scratch.path() + L"\\run\\" + name), contents) << narrow(name);
    }
}

INSTANTIATE_TEST_SUITE_P(Unpack, UnpackCaseTest,
                         testing::Range<std::size_t>(0, unpack_cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return std::string(unpack_cases()[info.param].name);
                         });

// ---- Child role ----

SCENARIO(child_role) {
    const std::wstring scratch = scenario_argument(0);
    set_target_dir(scratch + L"\\run");
    TracedCalls traced(scratch + L"\\");
    locate_first(
        build_payload(build_record_stream({{L"main.dll", "MZ"}, {L"sub\\data.txt", "data"}})));
    std::printf("first_file_path %s\n", shown(first_file_path).c_str());
    return 0;
}

TEST(Unpack, ChildRoleRecordsFirstPathAndCreatesNothing) {
    ScratchDirectory scratch;
    const ProcessResult result = run_scenario("child_role", {}, scratch_argument(scratch));
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(without_carriage_returns(result.standard_output), "first_file_path run\\main.dll\n");
    EXPECT_FALSE(path_exists(scratch.path() + L"\\run"));
}

// A cache's first start unpacks and then looks the main library up in the same process. The
// lookup must not go on with what the unpacking left behind: a payload without an index gives
// the first record's path, and nothing is made, opened for writing or written any more.
namespace {
using CreateFileFunction = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                                           DWORD, HANDLE);
CreateFileFunction original_create_file;
int files_opened_for_writing = 0;

HANDLE WINAPI counted_create_file(LPCWSTR path, DWORD access, DWORD share,
                                  LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                                  HANDLE template_file) {
    if ((access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0 || disposition != OPEN_EXISTING) {
        ++files_opened_for_writing;
    }
    return original_create_file(path, access, share, attributes, disposition, flags, template_file);
}
} // namespace

SCENARIO(locate_after_unpacking) {
    const std::wstring scratch = scenario_argument(0);
    set_target_dir(scratch + L"\\run");
    tracing = false;
    unpack({{L"main.dll", "MZ"}, {L"sub\\data.txt", "data"}, {L"last.txt", "last"}});
    tracing = true;
    TracedCalls traced(scratch + L"\\");
    ImportHook create_file("kernel32.dll", "CreateFileW",
                           reinterpret_cast<void*>(&counted_create_file));
    original_create_file = create_file.original<CreateFileFunction>();
    locate_first(payload);
    std::printf("first_file_path %s\nopened for writing %d\n", shown(first_file_path).c_str(),
                files_opened_for_writing);
    return 0;
}

TEST(Unpack, LookupAfterAnUnpackingInTheSameProcessFindsTheFirstPathAndWritesNothing) {
    ScratchDirectory scratch;
    const ProcessResult result =
        run_scenario("locate_after_unpacking", {}, scratch_argument(scratch));
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(without_carriage_returns(result.standard_output),
              "first_file_path run\\main.dll\nopened for writing 0\n");
    const std::wstring run = scratch.path() + L"\\run";
    EXPECT_EQ(directory_entries(run), (std::set<std::wstring>{L"main.dll", L"sub", L"last.txt"}));
    EXPECT_EQ(directory_entries(run + L"\\sub"), std::set<std::wstring>{L"data.txt"});
    EXPECT_EQ(read_file(run + L"\\main.dll"), "MZ");
    EXPECT_EQ(read_file(run + L"\\sub\\data.txt"), "data");
    EXPECT_EQ(read_file(run + L"\\last.txt"), "last");
}

// ---- Console event ----

// The event comes while the main thread writes: in the middle of a record larger than a chunk,
// or with its last chunk. The thread stops before the next chunk or record, with the file
// closed, so that the handler's removal finds nothing open and nothing written after it.
SCENARIO(console_event_while_unpacking) {
    console_event_after_write = std::stoi(scenario_argument(0));
    const std::wstring scratch = scenario_argument(1);
    set_target_dir(scratch + L"\\run");
    TracedCalls traced(scratch + L"\\");
    begin_stoppable_run(state.stop);
    unpack({{L"main.dll", "MZ"}, {L"big.bin", std::string(100000, 'b')}, {L"sub\\next.txt", "n"}});
    return 30; // the main thread never gets here
}

TEST(Unpack, ConsoleEventStopsTheWritingAtTheNextChunkOrRecord) {
    const struct {
        int event_after_write;
        const char* trace;
    } cases[] = {
        {2, "CreateDirectoryW run = ok\n"
            "WriteFile 2 = 2\n"
            "WriteFile 32768 = 32768\n"},
        {5, "CreateDirectoryW run = ok\n"
            "WriteFile 2 = 2\n"
            "WriteFile 32768 = 32768\n"
            "WriteFile 32768 = 32768\n"
            "WriteFile 32768 = 32768\n"
            "WriteFile 1696 = 1696\n"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.event_after_write);
        ScratchDirectory scratch;
        ProcessOptions options;
        options.timeout_ms = 60000;
        const ProcessResult result = run_scenario("console_event_while_unpacking", options,
                                                  std::to_wstring(test_case.event_after_write) +
                                                      L" " + scratch_argument(scratch));
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(without_carriage_returns(result.standard_output),
                  std::string(test_case.trace) + "handler returned FALSE, run removed\n");
    }
}

// ---- Directory walks ----

SCENARIO(directory_walks) {
    TracedCalls traced(L"");
    // The first lookup seeds the list with the profile directory; a drive is never recorded.
    const bool drive = create_directory_cached(job.known, L"C:");
    std::printf("C: %d known %zu\n", drive, job.known.count);
    const std::wstring home = job.known.entries[0];

    injected_create_directory_error = ERROR_PATH_NOT_FOUND;
    std::printf("-- below home\n");
    trace_base = home + L"\\";
    report_failure(create_parent_directories(
        job.known, (home + L"\\bruvik_missing\\level\\file.txt").c_str()));
    trace_base = L"";
    std::printf("-- relative\n");
    report_failure(create_parent_directories(job.known, L"x\\y\\file.txt"));
    std::printf("-- no parent\n");
    report_failure(create_parent_directories(job.known, L"\\file.txt"));
    report_failure(create_parent_directories(job.known, L"file.txt"));
    std::printf("-- drive\n");
    report_failure(create_parent_directories(job.known, L"C:\\file.txt"));

    injected_create_directory_error = 0;
    std::printf("-- drive root\n");
    const bool root = create_directory_cached(job.known, L"C:\\");
    std::printf("C:\\ %d known %zu\n", root, job.known.count);
    return 0;
}

TEST(Unpack, DirectoryWalksStopAtProfileDirectoryAndDrive) {
    const ProcessResult result = run_scenario("directory_walks");
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(without_carriage_returns(result.standard_output),
              "C: 1 known 1\n"
              "-- below home\n"
              "CreateDirectoryW bruvik_missing\\level = error 3\n"
              "CreateDirectoryW bruvik_missing = error 3\n"
              "CreateDirectoryW bruvik_missing = error 3\n"
              "CreateDirectoryW bruvik_missing\\level = error 3\n"
              "-- relative\n"
              "CreateDirectoryW x\\y = error 3\n"
              "CreateDirectoryW x = error 3\n"
              "CreateDirectoryW x = error 3\n"
              "CreateDirectoryW x\\y = error 3\n"
              "-- no parent\n"
              "-- drive\n"
              "-- drive root\n"
              "CreateDirectoryW C:\\ = error 183\n"
              "C:\\ 1 known 2\n");
}

SCENARIO(full_list) {
    const std::wstring scratch = scenario_argument(0);
    TracedCalls traced(scratch + L"\\");
    tracing = false;
    // With the profile directory, 1023 more fill the list; they need not exist on disk.
    injected_create_directory_error = fake_success;
    for (int i = 0; i < 1023; ++i) {
        create_directory_cached(job.known, (scratch + L"\\d" + std::to_wstring(i)).c_str());
    }
    std::printf("known %zu calls %d\n", job.known.count, create_directory_calls);
    injected_create_directory_error = 0;
    tracing = true;
    const std::wstring extra = scratch + L"\\extra";
    for (int round = 0; round < 2; ++round) {
        const bool known = create_directory_cached(job.known, extra.c_str());
        std::printf("extra %d known %zu\n", known, job.known.count);
    }
    const bool first = create_directory_cached(job.known, (scratch + L"\\d0").c_str());
    std::printf("d0 %d calls %d\n", first, create_directory_calls);
    return 0;
}

TEST(Unpack, FullListStillCreatesButDoesNotRecord) {
    ScratchDirectory scratch;
    const ProcessResult result = run_scenario("full_list", {}, scratch_argument(scratch));
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(without_carriage_returns(result.standard_output),
              "known 1024 calls 1023\n"
              "CreateDirectoryW extra = ok\n"
              "extra 1 known 1024\n"
              "CreateDirectoryW extra = error 183\n"
              "extra 1 known 1024\n"
              "d0 1 calls 1025\n");
    EXPECT_TRUE(path_exists(scratch.path() + L"\\extra"));
}

// A record whose name is ~1000 units of one-letter components nests 499 directories; each
// costs its walk no stack beyond the one work buffer.
SCENARIO(deep_nesting) {
    const std::wstring scratch = scenario_argument(0);
    set_target_dir(scratch + L"\\run");
    TracedCalls traced(scratch + L"\\");
    tracing = false;
    std::wstring name;
    for (int level = 0; level < 499; ++level) {
        name += L"a\\";
    }
    name += L"f.txt";
    unpack({{L"main.dll", "MZ"}, {name, "deep"}});
    std::printf("calls %d\n", create_directory_calls);
    return 0;
}

TEST(Unpack, DeepNestingCreatesEveryLevel) {
    ScratchDirectory scratch;
    const ProcessResult result = run_scenario("deep_nesting", {}, scratch_argument(scratch));
    EXPECT_EQ(result.exit_code, 0u);
    // run, then a\ once, then two calls for each of the 498 levels inside it.
    EXPECT_EQ(without_carriage_returns(result.standard_output), "calls 998\n");
    std::wstring path = scratch.path() + L"\\run\\";
    for (int level = 0; level < 499; ++level) {
        path += L"a\\";
    }
    EXPECT_EQ(read_file(path + L"f.txt"), "deep");
}

// ---- Limits ----

SCENARIO(name_length) {
    const std::wstring scratch = scenario_argument(1);
    set_target_dir(scratch + L"\\run");
    unpack({{long_name(std::stoul(scenario_argument(0))), "long"}});
    return 0;
}

TEST(Unpack, NameOf1023UnitsIsUnpacked) {
    ScratchDirectory scratch;
    const ProcessResult result =
        run_scenario("name_length", {}, L"1023 " + scratch_argument(scratch));
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(read_file(scratch.path() + L"\\run\\" + long_name(1023)), "long");
}

TEST(Unpack, NameOf1024UnitsAborts) {
    ScratchDirectory scratch;
    const ProcessResult result =
        run_scenario("name_length", {}, L"1024 " + scratch_argument(scratch));
    EXPECT_EQ(result.exit_code, 3u);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "");
    EXPECT_FALSE(path_exists(scratch.path() + L"\\run\\" + long_name(1024)));
}

// A target directory that makes target_dir "\" name exactly joined_length units with a name of
// 1000 units.
std::wstring long_target_dir(const std::wstring& scratch, std::size_t joined_length) {
    return scratch + L"\\" + long_name(joined_length - 1001 - scratch.size() - 1);
}

// Arguments: the joined length, the scratch directory, and "child" for the child role.
SCENARIO(joined_length) {
    const std::wstring scratch = scenario_argument(1);
    set_target_dir(long_target_dir(scratch, std::stoul(scenario_argument(0))));
    const std::vector<TestRecord> records = {{long_name(1000), "long"}};
    if (scenario_argument_count() > 2 && scenario_argument(2) == std::wstring(L"child")) {
        locate_first(build_payload(build_record_stream(records)));
    } else {
        unpack(records);
        locate_first(payload);
    }
    std::printf("first_file_path %zu\n", std::wcslen(first_file_path));
    return 0;
}

// Wine cannot create paths this long (the host's path limit is 4096 bytes for the whole Unix
// path), so a path that is not refused shows as the failure to open the file.
TEST(Unpack, JoinedPathOf4095UnitsGoesOnToOpenTheFile) {
    ScratchDirectory scratch;
    const ProcessResult result =
        run_scenario("joined_length", {}, L"4095 " + scratch_argument(scratch));
    const std::wstring path = long_target_dir(scratch.path(), 4095) + L"\\" + long_name(1000);
    ASSERT_EQ(path.size(), 4095u);
    if (result.exit_code == 0) {
        EXPECT_EQ(read_file(path), "long");
    } else {
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.standard_error,
                  "Error, failed to open '" + narrow(path) + "' for writing.\r\n");
    }
}

// In the child role nothing after the first name checks the length again: the join itself
// must refuse a path that leaves no room for its terminator.
TEST(Unpack, JoinedPathOf4096UnitsAborts) {
    const struct {
        const wchar_t* role;
        bool creates_anything; // the parent has made the run directory before the first name
    } cases[] = {{L"parent", true}, {L"child", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.role));
        const CanaryDirectory scratch;
        const ProcessResult result =
            run_scenario("joined_length", {}, L"4096 \"" + scratch.path() + L"\" " + c.role);
        EXPECT_EQ(result.exit_code, 3u);
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.standard_error, "");
        EXPECT_TRUE(c.creates_anything ? scratch.intact() : scratch.untouched());
    }
}

TEST(Unpack, JoinedPathOf4095UnitsIsTheChildsFirstFilePath) {
    const CanaryDirectory scratch;
    const ProcessResult result =
        run_scenario("joined_length", {}, L"4095 \"" + scratch.path() + L"\" child");
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(without_carriage_returns(result.standard_output), "first_file_path 4095\n");
    EXPECT_TRUE(scratch.untouched());
}

// ---- Failures ----

SCENARIO(open_uncreatable) {
    const std::wstring scratch = scenario_argument(0);
    set_target_dir(scratch + L"\\run");
    TracedCalls traced(scratch + L"\\");
    unpack(
        {{L"main.dll", "MZ"}, {L"bb" + std::wstring(200, L'\u00e9') + L".txt", "never written"}});
    return 0;
}

// A name that passes the name rule yet cannot be created under Wine (a component of 206 units,
// 406 bytes of UTF-8 on the host, past the 255 bytes that its file system takes for one name,
// and cut there in the middle of a character, so that Wine cannot shorten it to fit): the
// failure shows when the file is opened, and the message names the whole joined path (U+00E9
// as the byte 0xE9, as the C runtime's "C" locale writes it).
TEST(Unpack, FailedOpenNamesTheFullPathAndExitsWithTwo) {
    ScratchDirectory scratch;
    const ProcessResult result = run_scenario("open_uncreatable", {}, scratch_argument(scratch));
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(without_carriage_returns(result.standard_output), "CreateDirectoryW run = ok\n"
                                                                "WriteFile 2 = 2\n");
    EXPECT_EQ(result.standard_error, "Error, failed to open '" + narrow(scratch.path()) +
                                         "\\run\\bb" + std::string(200, '\xE9') +
                                         ".txt' for writing.\r\n");
}

// Two records for one file, by the file system's rule: the later one ends the run as a damaged
// payload before it writes a byte, and the earlier file stays as it was written.
const std::vector<std::vector<TestRecord>>& clashing_records() {
    static const std::vector<std::vector<TestRecord>> cases = {
        {{L"main.dll", "MZ"}, {L"same.txt", "the first version"}, {L"same.txt", "new"}},
        {{L"main.dll", "MZ"}, {L"a.bin", "the first version"}, {L"A.BIN", "new"}},
        {{L"main.dll", "MZ"}, {L"\u0430.txt", "the first version"}, {L"\u0410.txt", "new"}},
        {{L"main.dll", "MZ"}, {L"data", "the first version"}, {L"DATA\\x.txt", "new"}},
        {{L"main.dll", "MZ"}, {L"Data\\x.txt", "the first version"}, {L"data", "new"}},
    };
    return cases;
}

SCENARIO(unpack_clash) {
    const std::wstring scratch = scenario_argument(1);
    set_target_dir(scratch + L"\\run");
    unpack(clashing_records()[std::stoi(scenario_argument(0))]);
    return 0;
}

TEST(Unpack, ALaterRecordForAnEarlierFileIsADamagedPayload) {
    for (std::size_t i = 0; i < clashing_records().size(); ++i) {
        const std::vector<TestRecord>& records = clashing_records()[i];
        SCOPED_TRACE(narrow(records.back().name));
        ScratchDirectory scratch;
        const ProcessResult result =
            run_scenario("unpack_clash", {}, std::to_wstring(i) + L" " + scratch_argument(scratch));
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.standard_output, "Error, couldn't decode attached data.\r\n");
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(read_file(scratch.path() + L"\\run\\" + records[1].name), "the first version");
    }
}

// ---- The run directory: made by the parent, new, the user's alone ----

SCENARIO(run_directory) {
    const std::wstring scratch = scenario_argument(0);
    set_target_dir(scratch + L"\\" + scenario_argument(1));
    TracedCalls traced(scratch + L"\\");
    unpack({{L"main.dll", "MZ"}});
    return 0;
}

// A directory of the run's name that is already there may be someone else's: the run ends
// before anything is written into it. One that cannot be made ends it with the system's code and
// its path.
TEST(Unpack, RunDirectoryMustBeNew) {
    struct Case {
        const char* name;
        const wchar_t* target;
        DWORD code;
        const char* trace;
    };
    const Case cases[] = {
        {"exists", L"run", ERROR_ALREADY_EXISTS, "CreateDirectoryW run = error 183\n"},
        {"below a file", L"file.txt\\run", ERROR_PATH_NOT_FOUND,
         "CreateDirectoryW file.txt\\run = error 3\n"
         "CreateDirectoryW file.txt = error 183\n"
         "CreateDirectoryW file.txt\\run = error 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        write_file(scratch.path() + L"\\file.txt", "not a directory");
        CreateDirectoryW((scratch.path() + L"\\run").c_str(), nullptr);
        write_file(scratch.path() + L"\\run\\theirs.txt", "left as it was");
        const ProcessResult result = run_scenario(
            "run_directory", {}, scratch_argument(scratch) + L" \"" + c.target + L"\"");
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(without_carriage_returns(result.standard_output), c.trace);
        const std::string system_part =
            "([Error " + std::to_string(c.code) + "] " + system_error_text(c.code) + ")";
        // One that exists is refused as such; one that cannot be made names itself.
        EXPECT_EQ(result.standard_error,
                  c.code == ERROR_ALREADY_EXISTS
                      ? "Error, couldn't unpack file to target path. " + system_part + "\r\n"
                      : "Error, couldn't create folder '" +
                            narrow(scratch.path() + L"\\" + c.target) + "'. " + system_part +
                            " Set BRUVIK_ONEFILE_ROOT to a folder where programs may run.\r\n");
        EXPECT_FALSE(path_exists(scratch.path() + L"\\run\\main.dll"));
        EXPECT_EQ(read_file(scratch.path() + L"\\run\\theirs.txt"), "left as it was");
        EXPECT_EQ(read_file(scratch.path() + L"\\file.txt"), "not a directory");
    }
}

// Making the run's directory needs no known directories: their first entry, the profile
// directory, is looked up through shell32, which a run whose temp folder is there never loads.
// The directories known are the caller's, so this is a plain call.
TEST(Unpack, RunDirectoryIsMadeWithoutTheProfileDirectory) {
    ScratchDirectory scratch;
    const std::wstring run = scratch.path() + L"\\run";
    std::atomic<HANDLE> hold{nullptr};
    KnownDirectories known{};
    const LaunchError error = create_run_directory(run.c_str(), hold, known);
    EXPECT_TRUE(error.kind == LaunchErrorKind::none) << static_cast<int>(error.kind);
    EXPECT_TRUE(path_exists(run));
    EXPECT_EQ(known.count, 0u);
    // The hold goes, and its publication with it, before the scratch directory is removed.
    if (const HANDLE held = hold.exchange(nullptr)) {
        CloseHandle(held);
    }
    SetEnvironmentVariableW(L"BRUVIK_ONEFILE_HOLD", nullptr);
}

// The parent's directory grants access to its user alone: nothing of the temp folder's access
// for everyone reaches it. (Wine keeps no inheritable entries: it shows the DACL that the Unix
// mode gives, so only the directory itself is checked; a directory closed to others closes
// everything below it.) The user can still write and create files in it.
SCENARIO(run_directory_access) {
    const std::wstring scratch = scenario_argument(0);
    set_target_dir(scratch + L"\\run");
    unpack({{L"main.dll", "MZ"}, {L"sub\\data.txt", "data"}});
    write_file(scratch + L"\\run\\sub\\data.txt", "rewritten");
    write_file(scratch + L"\\run\\new.txt", "created");
    std::printf("%s\n", narrow(dacl_text(scratch + L"\\run")).c_str());
    return 0;
}

TEST(Unpack, RunDirectoryIsTheUsersAlone) {
    ScratchDirectory scratch;
    const ProcessResult result =
        run_scenario("run_directory_access", {}, scratch_argument(scratch));
    ASSERT_EQ(result.exit_code, 0u) << result.standard_error;
    const std::string dacl = without_carriage_returns(result.standard_output);
    EXPECT_NE(dacl.find("(A;OICI;FA;;;" + narrow(current_user_sid()) + ")"), std::string::npos)
        << dacl;
    for (const char* other : {";WD)", ";BU)", ";AU)"}) {
        EXPECT_EQ(dacl.find(other), std::string::npos) << dacl;
    }
    EXPECT_EQ(read_file(scratch.path() + L"\\run\\sub\\data.txt"), "rewritten");
    EXPECT_EQ(read_file(scratch.path() + L"\\run\\new.txt"), "created");
}

SCENARIO(write_failure) {
    write_mode =
        scenario_argument(0) == std::wstring(L"fail") ? WriteMode::fail : WriteMode::write_nothing;
    const std::wstring scratch = scenario_argument(1);
    set_target_dir(scratch + L"\\run");
    TracedCalls traced(scratch + L"\\");
    tracing = false;
    unpack({{L"main.dll", "MZ"}});
    return 0;
}

TEST(Unpack, WriteFailuresEndWithTheSystemError) {
    const struct {
        const wchar_t* mode;
        DWORD code;
    } cases[] = {{L"fail", ERROR_DISK_FULL}, {L"nothing", ERROR_WRITE_FAULT}};
    for (const auto& test_case : cases) {
        SCOPED_TRACE(narrow(test_case.mode));
        ScratchDirectory scratch;
        const ProcessResult result = run_scenario(
            "write_failure", {}, std::wstring(test_case.mode) + L" " + scratch_argument(scratch));
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.standard_error, "Error, couldn't unpack file to target path. ([Error " +
                                             std::to_string(test_case.code) + "] " +
                                             system_error_text(test_case.code) + ")\r\n");
        // The file stays behind, created and empty.
        EXPECT_EQ(read_file(scratch.path() + L"\\run\\main.dll"), "");
    }
}

} // namespace
