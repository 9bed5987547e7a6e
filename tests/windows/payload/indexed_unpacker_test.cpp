#include "payload/indexed_unpacker.h"

#include "launcher/launcher_state.h"
#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "platform/run_stop.h"
#include "tests/tool/fixture_contents.h"
#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/report_failure.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <set>
#include <string>

extern "C" const unsigned char fixture_long_name[];
extern "C" const std::uint64_t fixture_long_name_size;
extern "C" const unsigned char fixture_five[];
extern "C" const std::uint64_t fixture_five_size;
extern "C" const unsigned char fixture_many[];
extern "C" const std::uint64_t fixture_many_size;
extern "C" const unsigned char fixture_crowd[];
extern "C" const std::uint64_t fixture_crowd_size;
extern "C" const unsigned char fixture_empties[];
extern "C" const std::uint64_t fixture_empties_size;

namespace {

// The run's state: the one that the console handler reaches, for the scenarios of a stop.
LauncherState& state = console_reached_state();

// The scenario's one unpacking, as the parent's run owns it.
IndexedUnpack job;

// The payload's index, as the parent opens it for target_dir; ends the scenario with 40 when the
// fixture has none.
PayloadIndex open_fixture_index(const PayloadBytes& payload) {
    PayloadIndex index;
    bool indexed = false;
    report_failure(open_payload_index(payload, state.target_dir, index, indexed));
    if (!indexed) {
        std::exit(40);
    }
    return index;
}

// Unpacks the fixture into target_dir as the parent does, without a child.
void unpack_fixture(const PayloadBytes& payload) {
    const PayloadIndex index = open_fixture_index(payload);
    report_failure(unpack_indexed_payload(job, unpack_target(state), payload, index));
}

// The name held by the long_name fixture: nine folders of 100 units, then a file of 91.
std::wstring long_name() {
    std::wstring name;
    for (int i = 0; i < 9; ++i) {
        name += std::wstring(100, L'n') + L'\\';
    }
    return name + std::wstring(91, L'f');
}

// A name of exactly length units: 100-unit components, then one of 1 to 101 units.
std::wstring long_path_part(std::size_t length) {
    std::wstring name;
    while (length - name.size() > 101) {
        name += std::wstring(100, L'p') + L'\\';
    }
    return name + std::wstring(length - name.size(), L'd');
}

// A run directory below scratch that makes run directory "\" the fixture's name exactly
// joined_length units.
std::wstring long_run_directory(const std::wstring& scratch, std::size_t joined_length) {
    return scratch + L"\\" + long_path_part(joined_length - 1 - 1000 - scratch.size() - 1);
}

// Arguments: the joined length and the scratch directory. Unpacks as the parent does.
SCENARIO(indexed_joined_length) {
    const std::wstring scratch = scenario_argument(1);
    const std::wstring run = long_run_directory(scratch, std::stoul(scenario_argument(0)));
    std::wcscpy(state.target_dir, run.c_str());
    unpack_fixture({fixture_long_name, fixture_long_name_size});
    return 0;
}

// Wine cannot create paths this long (the host's path limit is 4096 bytes for the whole Unix
// path), so a path that is not refused shows as the failure to open the file.
TEST(IndexedUnpack, JoinedPathOf4095UnitsGoesOnToOpenTheFile) {
    const CanaryDirectory scratch;
    const ProcessResult result =
        run_scenario("indexed_joined_length", {}, L"4095 \"" + scratch.path() + L"\"");
    const std::wstring path = long_run_directory(scratch.path(), 4095) + L"\\" + long_name();
    ASSERT_EQ(path.size(), 4095u);
    if (result.exit_code == 0) {
        EXPECT_EQ(read_file(path).size(), 4u);
    } else {
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.standard_error,
                  "Error, failed to open '" + narrow(path) + "' for writing.\r\n");
    }
    EXPECT_TRUE(scratch.intact());
}

// One unit more leaves no room for the terminator: the index is refused as a damaged payload
// before anything is made.
TEST(IndexedUnpack, JoinedPathOf4096UnitsIsADecodeErrorAndMakesNothing) {
    const CanaryDirectory scratch;
    const ProcessResult result =
        run_scenario("indexed_joined_length", {}, L"4096 \"" + scratch.path() + L"\"");
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.standard_output, "Error, couldn't decode attached data.\r\n");
    EXPECT_EQ(result.standard_error, "");
    EXPECT_TRUE(scratch.untouched());
}

using CreateFileFunction = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                                           DWORD, HANDLE);
CreateFileFunction original_create_file;

// Makes delayed.bin late: the decoding thread reaches its contents, in the first and only
// frame, before the file is there, and must wait for it.
HANDLE WINAPI late_create_file(LPCWSTR path, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                               HANDLE model) {
    const std::wstring name = path;
    if (name.size() >= 12 && name.compare(name.size() - 12, 12, L"\\delayed.bin") == 0) {
        Sleep(500);
    }
    return original_create_file(path, access, share, security, disposition, flags, model);
}

SCENARIO(indexed_late_file) {
    std::wcscpy(state.target_dir, (std::wstring(scenario_argument(0)) + L"\\run").c_str());
    ImportHook hook("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&late_create_file));
    original_create_file = hook.original<CreateFileFunction>();
    unpack_fixture({fixture_five, fixture_five_size});
    return 0;
}

// A decoding thread that meets a file not yet made waits for it: the unpack is whole.
TEST(IndexedUnpack, AFileMadeLateIsStillWrittenWhole) {
    const CanaryDirectory scratch;
    const ProcessResult result =
        run_scenario("indexed_late_file", {}, L"\"" + scratch.path() + L"\"");
    ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    const struct {
        const wchar_t* name;
        std::size_t size;
    } files[] = {{L"main.dll", 1000},
                 {L"a.txt", 3000},
                 {L"delayed.bin", 600000},
                 {L"sub\\b.txt", 5000},
                 {L"sub\\c.txt", 0}};
    for (std::size_t i = 0; i < std::size(files); ++i) {
        SCOPED_TRACE(narrow(files[i].name));
        EXPECT_TRUE(read_file(scratch.path() + L"\\run\\" + files[i].name) ==
                    fixture_contents(i, files[i].size));
    }
    EXPECT_TRUE(scratch.intact());
}

// The files that the unpacking holds open at once, counted from its creations and closes.
struct OpenFiles {
    SRWLOCK lock = SRWLOCK_INIT;
    std::set<HANDLE> open;
    std::size_t most = 0;
    std::size_t made = 0;
};
OpenFiles open_files;
CreateFileFunction original_create_file_tracked;
using CloseHandleFunction = BOOL(WINAPI*)(HANDLE);
CloseHandleFunction original_close_handle;

HANDLE WINAPI tracking_create_file(LPCWSTR path, DWORD access, DWORD share,
                                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                   HANDLE model) {
    const HANDLE file =
        original_create_file_tracked(path, access, share, security, disposition, flags, model);
    if (file != INVALID_HANDLE_VALUE && disposition == CREATE_NEW) {
        AcquireSRWLockExclusive(&open_files.lock);
        open_files.open.insert(file);
        open_files.most = std::max(open_files.most, open_files.open.size());
        ++open_files.made;
        ReleaseSRWLockExclusive(&open_files.lock);
    }
    return file;
}

// Erased before the close: the system may hand the same value to the next creation at once.
BOOL WINAPI tracking_close_handle(HANDLE handle) {
    AcquireSRWLockExclusive(&open_files.lock);
    open_files.open.erase(handle);
    ReleaseSRWLockExclusive(&open_files.lock);
    return original_close_handle(handle);
}

// Argument: the scratch directory. Unpacks the crowd fixture as the parent does and prints the
// most files open at once, the files made and those still open.
SCENARIO(indexed_crowd) {
    std::wcscpy(state.target_dir, (std::wstring(scenario_argument(0)) + L"\\run").c_str());
    ImportHook create_hook("kernel32.dll", "CreateFileW",
                           reinterpret_cast<void*>(&tracking_create_file));
    original_create_file_tracked = create_hook.original<CreateFileFunction>();
    ImportHook close_hook("kernel32.dll", "CloseHandle",
                          reinterpret_cast<void*>(&tracking_close_handle));
    original_close_handle = close_hook.original<CloseHandleFunction>();
    unpack_fixture({fixture_crowd, fixture_crowd_size});
    std::printf("most open %zu, made %zu, left open %zu\n", open_files.most, open_files.made,
                open_files.open.size());
    return 0;
}

// Four times the window's worth of small files: the making stays within the window ahead of
// the writing, however far it could run, and every file is whole.
TEST(IndexedUnpack, ManySmallFilesUnpackWholeWithinTheWindowOfOpenFiles) {
    const CanaryDirectory scratch;
    const CanaryDirectory current;
    ProcessOptions options;
    options.current_directory = current.path();
    const ProcessResult result =
        run_scenario("indexed_crowd", options, L"\"" + scratch.path() + L"\"");
    ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    std::size_t most = 0;
    std::size_t made = 0;
    std::size_t left = 0;
    ASSERT_EQ(std::sscanf(result.standard_output.c_str(), "most open %zu, made %zu, left open %zu",
                          &most, &made, &left),
              3)
        << result.standard_output;
    constexpr std::size_t files = 4 * indexed_creation_window;
    EXPECT_EQ(made, files);
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, indexed_creation_window);
    EXPECT_EQ(left, 0u);
    for (std::size_t i = 0; i < files; ++i) {
        const std::wstring name =
            L"d" + std::to_wstring(i / 64) + L"\\f" + std::to_wstring(i) + L".txt";
        if (read_file(scratch.path() + L"\\run\\" + name) != fixture_contents(i, 200)) {
            ADD_FAILURE() << narrow(name) << " differs";
            break;
        }
    }
    EXPECT_TRUE(scratch.intact());
    EXPECT_TRUE(current.untouched());
}

// Argument: the scratch directory. Unpacks the fixture of empty files as the parent does.
SCENARIO(indexed_empties) {
    std::wcscpy(state.target_dir, (std::wstring(scenario_argument(0)) + L"\\run").c_str());
    unpack_fixture({fixture_empties, fixture_empties_size});
    return 0;
}

// More empty files than the window of open files holds: each is closed once made, so the
// making goes on past the window, and every file is there, the last one with its contents.
TEST(IndexedUnpack, EmptyFilesBeyondTheWindowOfOpenFilesUnpack) {
    static_assert(2560 > 2 * indexed_creation_window);
    const CanaryDirectory scratch;
    const CanaryDirectory current;
    ProcessOptions options;
    options.current_directory = current.path();
    const ProcessResult result =
        run_scenario("indexed_empties", options, L"\"" + scratch.path() + L"\"");
    ASSERT_FALSE(result.timed_out) << "the unpacking stopped";
    ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    const std::wstring run = scratch.path() + L"\\run\\";
    for (int i = 0; i < 2560; ++i) {
        const std::wstring name = L"e" + std::to_wstring(i) + L".txt";
        if (!path_exists(run + name) || !read_file(run + name).empty()) {
            ADD_FAILURE() << narrow(name) << " is not an empty file";
            break;
        }
    }
    EXPECT_EQ(read_file(run + L"last.txt"), fixture_contents(2560, 300));
    EXPECT_TRUE(scratch.intact());
    EXPECT_TRUE(current.untouched());
}

// A console event early in an indexed unpack, played by a thread that goes through the console
// handler as the system's would, while hooks count what the run still makes.

using CreateThreadFunction = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                             LPVOID, DWORD, LPDWORD);

// Where the event comes: as the unpack starts its first thread, before any file is made and
// before the waiting child would be made; or as the first file is being made, while the other
// making threads may be inside a batch of their own.
enum class StopPoint { first_thread, first_file };

StopPoint stop_point;
std::atomic<bool> stop_sent{false};
CreateThreadFunction original_create_thread;
CreateFileFunction original_create_file_counted;

// Files made (created new) once the stop had been asked for: by the calling thread, the most
// by any one thread, in all; and the processes the run tried to create.
thread_local unsigned made_after_stop_here = 0;
std::atomic<unsigned> most_made_after_stop_by_one_thread{0};
std::atomic<unsigned> made_after_stop{0};
std::atomic<unsigned> processes_created{0};

DWORD WINAPI interrupt_run(void*) {
    console_ctrl_handler(CTRL_C_EVENT);
    // The handler has let the run stop and removed its directory; the system's default handler
    // would end the process now.
    std::printf("most by one thread %u, in all %u, processes %u\n",
                most_made_after_stop_by_one_thread.load(), made_after_stop.load(),
                processes_created.load());
    std::fflush(stdout);
    ExitProcess(0);
}

// Returns once the stop has been asked for: the handler's thread asks at once, then waits for
// the run to stop, which needs this thread to go on.
void send_stop() {
    if (stop_sent.exchange(true)) {
        return;
    }
    const HANDLE handler = original_create_thread(nullptr, 0, interrupt_run, nullptr, 0, nullptr);
    if (handler == nullptr) {
        ExitProcess(41);
    }
    CloseHandle(handler);
    while (!state.stop.requested.load()) {
        Sleep(1);
    }
}

HANDLE WINAPI stopping_create_thread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                     LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                     LPDWORD id) {
    if (stop_point == StopPoint::first_thread) {
        send_stop();
    }
    return original_create_thread(security, stack, start, parameter, flags, id);
}

// Only the making opens create: the removal's opens do not count.
HANDLE WINAPI counting_create_file(LPCWSTR path, DWORD access, DWORD share,
                                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                   HANDLE model) {
    if (disposition == CREATE_NEW || disposition == CREATE_ALWAYS) {
        if (state.stop.requested.load()) {
            const unsigned here = ++made_after_stop_here;
            ++made_after_stop;
            unsigned most = most_made_after_stop_by_one_thread.load();
            while (here > most &&
                   !most_made_after_stop_by_one_thread.compare_exchange_weak(most, here)) {
            }
        } else if (stop_point == StopPoint::first_file) {
            send_stop();
        }
    }
    return original_create_file_counted(path, access, share, security, disposition, flags, model);
}

// No child is really made: the count is what matters, and a failed creation is left to the
// launch after the unpack, which a stopped run never reaches.
BOOL WINAPI counting_create_process(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                                    BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                                    LPPROCESS_INFORMATION) {
    ++processes_created;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

// Arguments: the scratch directory and where the stop comes ("thread" or "file"). Unpacks as
// the parent does, with the child made while unpacking; never returns when the stop works.
SCENARIO(indexed_stopped) {
    std::wcscpy(state.target_dir, (std::wstring(scenario_argument(0)) + L"\\run").c_str());
    stop_point = std::wstring(scenario_argument(1)) == L"thread" ? StopPoint::first_thread
                                                                 : StopPoint::first_file;
    const PayloadBytes payload = {fixture_many, fixture_many_size};
    const PayloadIndex index = open_fixture_index(payload);
    ImportHook file_hook("kernel32.dll", "CreateFileW",
                         reinterpret_cast<void*>(&counting_create_file));
    original_create_file_counted = file_hook.original<CreateFileFunction>();
    ImportHook process_hook("kernel32.dll", "CreateProcessW",
                            reinterpret_cast<void*>(&counting_create_process));
    ImportHook thread_hook("kernel32.dll", "CreateThread",
                           reinterpret_cast<void*>(&stopping_create_thread));
    original_create_thread = thread_hook.original<CreateThreadFunction>();
    begin_stoppable_run(state.stop);
    ChildLaunch launch;
    report_failure(unpack_indexed_payload(
        job, unpack_target(state), payload, index,
        [](void* child) { create_child_while_unpacking(state, *static_cast<ChildLaunch*>(child)); },
        &launch));
    return 42;
}

// A making thread looks for a stop before each batch of 64 records, so that once a stop is
// asked for each thread makes at most the rest of the batch it is in. A stop that comes before
// the child is made keeps it from being made: the run ends with nothing left running.
TEST(IndexedUnpack, AStopEarlyInTheUnpackEndsTheMakingWithinABatchAndMakesNoChild) {
    const struct {
        const wchar_t* point;
        // Whether the stop surely comes before the child's creation; as the first file is made,
        // the child may already have been made, as the run allows.
        bool before_child;
    } cases[] = {{L"thread", true}, {L"file", false}};
    for (const auto& stop : cases) {
        SCOPED_TRACE(narrow(stop.point));
        const CanaryDirectory scratch;
        ProcessOptions options;
        options.current_directory = scratch.path();
        const ProcessResult result =
            run_scenario("indexed_stopped", options, L"\"" + scratch.path() + L"\" " + stop.point);
        ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
        unsigned most = 0;
        unsigned in_all = 0;
        unsigned processes = 0;
        ASSERT_EQ(std::sscanf(result.standard_output.c_str(),
                              "most by one thread %u, in all %u, processes %u", &most, &in_all,
                              &processes),
                  3)
            << result.standard_output;
        EXPECT_LE(most, 64u) << "in all " << in_all;
        if (stop.before_child) {
            EXPECT_EQ(processes, 0u);
        }
        EXPECT_EQ(result.standard_error, "");
        // The run directory is gone, and nothing else changed.
        EXPECT_TRUE(scratch.untouched());
    }
}

} // namespace
