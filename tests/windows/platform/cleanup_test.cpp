/*
 * Runs cleanup_run and console_ctrl_handler against real directories and child processes, and
 * checks what they leave behind and how they call the system. Import hooks sit between the code
 * under test and Windows: some count or record a call and forward it, others replace it. Tests
 * hand over their input through the global launcher_state, so the fixture resets it before and
 * after each test. Hooks are installed after a test has built its directory tree, which keeps the
 * set-up out of the counts. Two scenarios run in separate processes, one as a child to be ended
 * and one to take a real console interrupt.
 */
#include "platform/cleanup.h"

#include "common/launcher_state.h"
#include "platform/unique_handle.h"
#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/process.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the calls of one imported function and passes them on. N tells the counters apart.
template <int N, typename R, typename... Args>
struct Counted {
    // Static because call() must be a plain function pointer and has no object to find the
    // original through. CountedImport sets it.
    static inline ImportHook* hook = nullptr;
    static inline std::atomic<int> calls{0};
    static R WINAPI call(Args... args) {
        ++calls;
        return hook->original<R(WINAPI*)(Args...)>()(args...);
    }
};

// Installs the hook for one Counter and starts its count at zero. The count and hook pointer
// belong to the Counter type, so two live objects with the same Counter would share them; hence
// the distinct N of each alias.
template <typename Counter>
class CountedImport {
  public:
    CountedImport(const char* dll, const char* function)
        : hook_(dll, function, reinterpret_cast<void*>(&Counter::call)) {
        Counter::hook = &hook_;
        Counter::calls = 0;
    }
    int calls() const { return Counter::calls; }

  private:
    ImportHook hook_;
};

using ShellOperations = Counted<0, int, LPSHFILEOPSTRUCTW>;
using AttributeQueries = Counted<1, DWORD, LPCWSTR>;
using Pauses = Counted<2, void, DWORD>;
using Waits = Counted<3, DWORD, HANDLE, DWORD>;
using Terminations = Counted<4, BOOL, HANDLE, UINT>;
using Closes = Counted<5, BOOL, HANDLE>;
using LockAcquisitions = Counted<6, void, PSRWLOCK>;

struct DeletionCounts {
    CountedImport<ShellOperations> shell_operations{"shell32.dll", "SHFileOperationW"};
    CountedImport<AttributeQueries> attribute_queries{"kernel32.dll", "GetFileAttributesW"};
    CountedImport<Pauses> pauses{"kernel32.dll", "Sleep"};
};

class Cleanup : public testing::Test {
  protected:
    void SetUp() override { reset_state(); }
    void TearDown() override { reset_state(); }

    // Wipes the whole buffer, terminator slot included, so that no path from an earlier test stays
    // behind a shorter one.
    static void reset_state() {
        std::wmemset(launcher_state.target_dir, L'\0', target_dir_capacity + 1);
        launcher_state.cleanup_armed = false;
        launcher_state.child_process = nullptr;
        launcher_state.stop_requested = false;
    }

    // A run directory with files and directories at several depths.
    std::wstring make_run_tree(const std::wstring& name = L"run") {
        const std::wstring run = scratch_.path() + L"\\" + name;
        // Parents come before their children, because CreateDirectoryW creates only the last
        // component of a path.
        for (const wchar_t* directory : {L"", L"\\lib", L"\\lib\\nested", L"\\empty"}) {
            CreateDirectoryW((run + directory).c_str(), nullptr);
        }
        write_file(run + L"\\app.dll", "library");
        write_file(run + L"\\lib\\nested\\data.bin", std::string(100000, 'd'));
        return run;
    }

    // The path must fit target_dir with its terminator, since wcscpy checks no length.
    static void arm(const std::wstring& run) {
        std::wcscpy(launcher_state.target_dir, run.c_str());
        launcher_state.cleanup_armed = true;
    }

    ScratchDirectory scratch_;
};

} // namespace

// The single query comes after the deletion and finds the directory gone, so the loop ends without
// a pause.
TEST_F(Cleanup, RemovesTheWholeTreeWithOneAttemptAndOneQuery) {
    const std::wstring run = make_run_tree();
    arm(run);
    DeletionCounts counts;
    cleanup_run();
    EXPECT_EQ(counts.shell_operations.calls(), 1);
    EXPECT_EQ(counts.attribute_queries.calls(), 1);
    EXPECT_EQ(counts.pauses.calls(), 0);
    EXPECT_FALSE(path_exists(run));
}

TEST_F(Cleanup, NotArmedDeletesNothingAndMakesNoSystemCall) {
    const std::wstring run = make_run_tree();
    // The path is filled in but cleanup_armed stays false, which shows that the flag decides and
    // not the presence of a path.
    std::wcscpy(launcher_state.target_dir, run.c_str());
    DeletionCounts counts;
    CountedImport<Waits> waits("kernel32.dll", "WaitForSingleObject");
    CountedImport<Terminations> terminations("kernel32.dll", "TerminateProcess");
    CountedImport<Closes> closes("kernel32.dll", "CloseHandle");
    // Counts the lock as well: an unarmed cleanup with no child has to return before it takes one.
    CountedImport<LockAcquisitions> locks("kernel32.dll", "AcquireSRWLockExclusive");
    cleanup_run();
    EXPECT_EQ(counts.shell_operations.calls() + counts.attribute_queries.calls() +
                  counts.pauses.calls() + waits.calls() + terminations.calls() + closes.calls() +
                  locks.calls(),
              0);
    EXPECT_TRUE(path_exists(run + L"\\lib\\nested\\data.bin"));
}

TEST_F(Cleanup, GivesUpSilentlyAfterTwentyOneAttempts) {
    const std::wstring run = make_run_tree();
    // Open without FILE_SHARE_DELETE: the file, and so its directory, cannot be deleted.
    const UniqueFileHandle held(CreateFileW((run + L"\\app.dll").c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    arm(run);
    DeletionCounts counts;
    cleanup_run();
    // Each of the first 20 attempts is followed by a query that still finds the directory and by a
    // pause. Attempt 21 is the last, with neither after it, hence 21, 20 and 20.
    EXPECT_EQ(counts.shell_operations.calls(), 21);
    EXPECT_EQ(counts.attribute_queries.calls(), 20);
    EXPECT_EQ(counts.pauses.calls(), 20);
    EXPECT_TRUE(path_exists(run + L"\\app.dll"));
}

namespace {
// Reports success but leaves a file under the directory's name. It raises the ShellOperations
// count itself because it does not forward to the counting hook it displaces.
int WINAPI replace_directory_by_file(LPSHFILEOPSTRUCTW request) {
    ++ShellOperations::calls;
    remove_tree(request->pFrom);
    write_file(request->pFrom, "a file now");
    return 0;
}
} // namespace

TEST_F(Cleanup, StopsWhenTheTargetIsAFileAfterTheFirstAttempt) {
    const std::wstring run = make_run_tree();
    arm(run);
    DeletionCounts counts;
    // Laid over the counting hook that counts has already installed on the same import. Being
    // declared later, it is destroyed first, so the two come off in reverse order.
    const ImportHook replacing("shell32.dll", "SHFileOperationW",
                               (void*)&replace_directory_by_file);
    cleanup_run();
    EXPECT_EQ(counts.shell_operations.calls(), 1);
    // The one query finds that the path exists but is no directory, and that ends the loop just as
    // a missing path does.
    EXPECT_EQ(counts.attribute_queries.calls(), 1);
    EXPECT_EQ(counts.pauses.calls(), 0);
}

namespace {
// Strings are copied because the request need not outlive the call; from keeps the bare pointer so
// that the test can compare its identity.
struct CapturedRequest {
    HWND owner;
    UINT function;
    const wchar_t* from;
    std::wstring first_path;
    wchar_t unit_after_first_path;
    std::wstring to;
    FILEOP_FLAGS flags;
    BOOL aborted;
    void* name_mappings;
    std::wstring progress_title;
};
std::vector<CapturedRequest> captured_requests;

// Deletes nothing and returns success. pTo and lpszProgressTitle must not be null here, as a
// std::wstring cannot be built from a null pointer.
int WINAPI capture_request(LPSHFILEOPSTRUCTW request) {
    const std::wstring first_path = request->pFrom;
    captured_requests.push_back({request->hwnd, request->wFunc, request->pFrom, first_path,
                                 request->pFrom[first_path.size() + 1], request->pTo,
                                 request->fFlags, request->fAnyOperationsAborted,
                                 request->hNameMappings, request->lpszProgressTitle});
    return 0;
}
} // namespace

// No owner window, no progress, no questions, no error dialogs, no recycle bin (no
// FOF_ALLOWUNDO); and the path list holds target_dir alone, whatever its length.
TEST_F(Cleanup, DeletionRequestIsSilentAndPermanentAndNamesTheTargetAlone) {
    for (const std::size_t length : {1u, 259u, 4094u, 4095u}) {
        SCOPED_TRACE(length);
        // Leftovers behind the path must not become further entries of the list.
        std::wmemset(launcher_state.target_dir, L'y', target_dir_capacity + 1);
        std::wmemset(launcher_state.target_dir, L'x', length);
        launcher_state.target_dir[length] = L'\0';
        launcher_state.cleanup_armed = true;
        captured_requests.clear();
        {
            ImportHook hook("shell32.dll", "SHFileOperationW", (void*)&capture_request);
            cleanup_run(); // no directory of that name exists: one attempt
        }
        ASSERT_EQ(captured_requests.size(), 1u);
        const CapturedRequest& request = captured_requests[0];
        EXPECT_EQ(request.owner, nullptr);
        EXPECT_EQ(request.function, static_cast<UINT>(FO_DELETE));
        EXPECT_EQ(request.from, launcher_state.target_dir);
        EXPECT_EQ(request.first_path.size(), length);
        // The list ends at a second terminator. With length 259, the first stands at index 259 and
        // index 260 held a 'y' before the call; since from is target_dir itself, cleanup_run has
        // to write the second one into that buffer.
        EXPECT_EQ(request.unit_after_first_path, L'\0');
        EXPECT_EQ(request.to, L"");
        // FOF_SILENT 0x0004, FOF_NOCONFIRMATION 0x0010 and FOF_NOERRORUI 0x0400 add up to 0x0414.
        // An exact comparison also rejects any extra flag.
        EXPECT_EQ(request.flags, 0x0414);
        EXPECT_EQ(request.aborted, FALSE);
        EXPECT_EQ(request.name_mappings, nullptr);
        EXPECT_EQ(request.progress_title, L"");
    }
}

namespace {
std::atomic<int> active_deletions{0};
std::atomic<int> most_active_deletions{0};
std::atomic<bool> deletion_started{false};
ImportHook* slow_hook = nullptr;

// Holds the deletion open and records the highest number of calls that were inside it at once.
// deletion_started is raised before the sleep, so the waiting test goes on while the directory
// still exists.
int WINAPI slow_deletion(LPSHFILEOPSTRUCTW request) {
    const int active = ++active_deletions;
    most_active_deletions = std::max(most_active_deletions.load(), active);
    deletion_started = true;
    Sleep(300); // long enough for the second cleanup to arrive
    const int result = slow_hook->original<decltype(&SHFileOperationW)>()(request);
    --active_deletions;
    return result;
}
} // namespace

TEST_F(Cleanup, SecondCleanupWaitsForTheDeletionUnderWay) {
    const std::wstring run = make_run_tree();
    arm(run);
    ImportHook hook("shell32.dll", "SHFileOperationW", (void*)&slow_deletion);
    // Must be set before the thread starts, because slow_deletion forwards through it.
    slow_hook = &hook;
    std::thread first(cleanup_run);
    while (!deletion_started) {
        Sleep(1);
    }
    cleanup_run();
    // Checked before join(), which would itself wait for the first deletion and so hide a second
    // cleanup that returned too early.
    EXPECT_FALSE(path_exists(run)); // this caller returned only after the deletion had ended
    first.join();
    EXPECT_EQ(most_active_deletions, 1);
}

SCENARIO(sleep_then_exit) {
    Sleep(std::wcstoul(scenario_argument(0), nullptr, 10));
    return static_cast<int>(std::wcstoul(scenario_argument(1), nullptr, 10));
}

namespace {
ImportHook* close_hook = nullptr;
std::vector<HANDLE> closed_handles;
// Notes the handle, then really closes it.
BOOL WINAPI recording_close_handle(HANDLE handle) {
    closed_handles.push_back(handle);
    return close_hook->original<decltype(&CloseHandle)>()(handle);
}

// Starts this test program again in the sleep_then_exit scenario and hands the process handle to
// the caller. On failure it records a test failure and returns an empty handle, which the caller
// has to check.
UniqueHandle start_sleeper(DWORD sleep_ms, DWORD exit_code) {
    const std::wstring application = test_binary_directory() + L"\\cleanup_test.exe";
    // Not const, because CreateProcessW requires a writable command line.
    std::wstring line = quoted_own_path() + L" --scenario sleep_then_exit " +
                        std::to_wstring(sleep_ms) + L" " + std::to_wstring(exit_code);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &created)) {
        ADD_FAILURE() << "cannot start the sleeper: " << GetLastError();
        return UniqueHandle();
    }
    CloseHandle(created.hThread);
    return UniqueHandle(created.hProcess);
}
} // namespace

TEST_F(Cleanup, EndsAChildOnlyWhenItOutlivesTheGraceTime) {
    // exit_code is the code expected at the end, not the one asked for: both sleepers are told to
    // exit with 7. The 200 ms one does so by itself; the 600000 ms one would sleep for ten
    // minutes, so a 0 shows that cleanup terminated it.
    const struct {
        DWORD sleep_ms;
        DWORD exit_code;
    } cases[] = {{200, 7}, {600000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sleep_ms);
        const UniqueHandle child = start_sleeper(c.sleep_ms, 7);
        ASSERT_TRUE(child.valid());
        HANDLE handed = nullptr;
        // cleanup_run closes the handle it is given, so it gets a duplicate, and child stays
        // usable for the checks afterwards.
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), child.get(), GetCurrentProcess(), &handed,
                                    0, FALSE, DUPLICATE_SAME_ACCESS));
        launcher_state.child_process = handed;
        closed_handles.clear();
        {
            ImportHook hook("kernel32.dll", "CloseHandle", (void*)&recording_close_handle);
            close_hook = &hook;
            // cleanup_armed is false here, so the child must be dealt with even when there is no
            // directory to delete.
            cleanup_run();
        }
        EXPECT_EQ(launcher_state.child_process.load(), nullptr);
        EXPECT_EQ(std::count(closed_handles.begin(), closed_handles.end(), handed), 1);
        // A timeout of 0 demands that the child has already ended when cleanup_run returns.
        // TerminateProcess alone does not ensure that, as it returns before the process is gone.
        ASSERT_EQ(WaitForSingleObject(child.get(), 0), WAIT_OBJECT_0);
        DWORD exit_code = 0xDEAD;
        GetExitCodeProcess(child.get(), &exit_code);
        EXPECT_EQ(exit_code, c.exit_code);
    }
}

// The handler returns FALSE for every event, including those it cleans up for, which lets Windows
// go on to the next handler. The values 3, 4, 7 and 0xFFFFFFFF match none of the five named events
// and must leave the directory alone.
TEST_F(Cleanup, ConsoleHandlerCleansUpOnInterruptCloseLogoffAndShutdownOnly) {
    const struct {
        DWORD event;
        bool cleans_up;
    } cases[] = {
        {CTRL_C_EVENT, true}, {CTRL_BREAK_EVENT, true},  {CTRL_CLOSE_EVENT, true},    {3, false},
        {4, false},           {CTRL_LOGOFF_EVENT, true}, {CTRL_SHUTDOWN_EVENT, true}, {7, false},
        {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        // Each event gets a directory of its own, so one that rightly survives cannot affect the
        // next case.
        const std::wstring run = make_run_tree(L"run" + std::to_wstring(c.event));
        arm(run);
        EXPECT_EQ(console_ctrl_handler(c.event), FALSE);
        EXPECT_EQ(path_exists(run), !c.cleans_up);
    }
}

SCENARIO(console_interrupt_reaches_the_handler) {
    const std::wstring run = scenario_argument(0);
    const std::wstring helper = test_binary_directory() + L"\\cleanup_console_helper.exe";
    // The helper counts as ready once an entry named ready exists in the run directory. A result
    // other than 0 names the step that failed and becomes the exit code.
    const int failed_step =
        interrupt_from_own_console(helper, L"cleanup_console_helper \"" + run + L"\"",
                                   [&run] { return path_exists(run + L"\\ready"); });
    if (failed_step != 0) {
        return failed_step;
    }
    // 25 reports that the interrupt was delivered but the directory is still there.
    return path_exists(run) ? 25 : 0;
}

TEST_F(Cleanup, RealInterruptRemovesTheDirectory) {
    const std::wstring run = make_run_tree();
    // The path is quoted so that one containing spaces arrives as a single argument.
    const ProcessResult result =
        run_scenario("console_interrupt_reaches_the_handler", {}, L"\"" + run + L"\"");
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_FALSE(path_exists(run));
}
