#include "platform/remove_tree.h"

#include "platform/unique_handle.h"
#include "tests/windows/support/counted_import.h"
#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/process.h"

#include <windows.h>

#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The longest run directory path that the cleanup hands to the walk, its NUL included.
constexpr std::size_t target_dir_capacity = 4096;

// The walk that the tests call; the cleanup has its own.
RemovalWalk test_walk;

using FileDeletions = Counted<1, BOOL, LPCWSTR>;
using HandleInformation = Counted<2, BOOL, HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD>;

// The \\?\ form in which the walk names a drive path.
std::wstring long_form(const std::wstring& path) {
    return L"\\\\?\\" + path;
}

class RemoveTree : public testing::Test {
  protected:
    // Whatever a test removed, nothing beside its run directory may have gone.
    void TearDown() override { EXPECT_TRUE(scratch_.intact()); }

    // A run directory with files and directories at several depths.
    std::wstring make_run_tree(const std::wstring& name = L"run") {
        const std::wstring run = scratch_.path() + L"\\" + name;
        for (const wchar_t* directory : {L"", L"\\lib", L"\\lib\\nested", L"\\empty"}) {
            CreateDirectoryW((run + directory).c_str(), nullptr);
        }
        write_file(run + L"\\app.dll", "library");
        write_file(run + L"\\lib\\nested\\data.bin", std::string(100000, 'd'));
        return run;
    }

    CanaryDirectory scratch_;
};

} // namespace

namespace {
// Passes a deletion on only inside the scratch directory; anything else is refused and counted.
std::wstring allowed_prefix;
std::atomic<int> calls_outside{0};
ImportHook* guarded_hooks[5] = {};

bool allowed(LPCWSTR path) {
    if (std::wcsncmp(path, allowed_prefix.c_str(), allowed_prefix.size()) == 0) {
        return true;
    }
    ++calls_outside;
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}
BOOL WINAPI guarded_delete(LPCWSTR path) {
    return allowed(path) && guarded_hooks[0]->original<decltype(&DeleteFileW)>()(path);
}
BOOL WINAPI guarded_remove(LPCWSTR path) {
    return allowed(path) && guarded_hooks[1]->original<decltype(&RemoveDirectoryW)>()(path);
}
BOOL WINAPI guarded_set_attributes(LPCWSTR path, DWORD attributes) {
    return allowed(path) &&
           guarded_hooks[2]->original<decltype(&SetFileAttributesW)>()(path, attributes);
}
// Everything below the top is opened relative to a handle: any such open here is one too many.
LONG WINAPI guarded_native_open(PHANDLE, ACCESS_MASK, void*, void*, PLARGE_INTEGER, ULONG, ULONG,
                                ULONG, ULONG, PVOID, ULONG) {
    ++calls_outside;
    return static_cast<LONG>(0xC0000022); // STATUS_ACCESS_DENIED
}
// Opens that could delete or change an entry; the test's own reads pass.
HANDLE WINAPI guarded_open(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                           DWORD disposition, DWORD flags, HANDLE template_file) {
    if ((access & (DELETE | FILE_WRITE_ATTRIBUTES)) != 0 && !allowed(name)) {
        return INVALID_HANDLE_VALUE;
    }
    return guarded_hooks[4]->original<decltype(&CreateFileW)>()(name, access, share, security,
                                                                disposition, flags, template_file);
}
} // namespace

// Paths that name no run directory, or one the walk cannot be sure of. Each is refused before
// anything is looked at; were one not, its canary would go, or (for paths outside the scratch
// directory, which no test may delete in) the hooks would count the attempt.
TEST_F(RemoveTree, WalkRefusesPathsThatNameNoRunDirectory) {
    const std::wstring scratch = scratch_.path();
    const std::wstring run = make_run_tree();
    write_file(run + L"\\canary.txt", "must stay");
    std::wstring to_the_root = run;
    for (const wchar_t unit : run) {
        if (unit == L'\\') {
            to_the_root += L"\\..";
        }
    }
    const std::wstring cases[] = {
        L"",
        L"run",
        L".\\run",
        scratch.substr(0, 2) + L"run", // C:run, relative to drive C's current directory
        scratch.substr(2) + L"\\run",  // \users\...\run, relative to the current drive
        L"C:\\",
        L"C:",
        to_the_root, // C:\ spelt through the run directory
        L"\\\\server\\share",
        L"\\\\server\\share\\",
        L"\\\\server\\share\\..\\..",
        L"\\\\.\\" + run, // the device namespace
        scratch + L"\\*",
        scratch + L"\\ru?",
        L"\\\\?\\" + run,
    };
    wchar_t previous_directory[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, previous_directory);
    ASSERT_TRUE(SetCurrentDirectoryW(scratch.c_str()));
    allowed_prefix = long_form(scratch + L"\\");
    calls_outside = 0;
    {
        ImportHook deletions("kernel32.dll", "DeleteFileW", (void*)&guarded_delete);
        ImportHook removals("kernel32.dll", "RemoveDirectoryW", (void*)&guarded_remove);
        ImportHook attributes("kernel32.dll", "SetFileAttributesW", (void*)&guarded_set_attributes);
        ImportHook finds("ntdll.dll", "NtCreateFile", (void*)&guarded_native_open);
        ImportHook opens("kernel32.dll", "CreateFileW", (void*)&guarded_open);
        guarded_hooks[0] = &deletions;
        guarded_hooks[1] = &removals;
        guarded_hooks[2] = &attributes;
        guarded_hooks[3] = &finds;
        guarded_hooks[4] = &opens;
        for (const std::wstring& directory : cases) {
            SCOPED_TRACE(narrow(directory));
            const int outside_before = calls_outside;
            {
                CountedImport<FileDeletions> deletion_calls("kernel32.dll", "DeleteFileW");
                CountedImport<HandleInformation> handle_changes("kernel32.dll",
                                                                "SetFileInformationByHandle");
                remove_directory_tree(directory.c_str(), test_walk);
                EXPECT_EQ(deletion_calls.calls() + handle_changes.calls(), 0);
            }
            EXPECT_EQ(calls_outside, outside_before);
            EXPECT_EQ(read_file(run + L"\\canary.txt"), "must stay");
            EXPECT_TRUE(scratch_.intact());
        }
    }
    SetCurrentDirectoryW(previous_directory);
    // The same run directory, named fully, goes.
    remove_directory_tree(run.c_str(), test_walk);
    EXPECT_FALSE(path_exists(run));
}

namespace {
std::vector<std::wstring> searched_names;
HANDLE WINAPI refuse_search(LPCWSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                            HANDLE) {
    searched_names.push_back(name);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}
} // namespace

// The walk starts at the folder that holds the directory, in the \\?\ form of its full path
// (a root with its backslash); nothing behind target_dir's terminator becomes part of it.
TEST_F(RemoveTree, WalkStartsAtTheTargetAloneInItsLongForm) {
    std::wstring longest = L"C:";
    while (longest.size() + 201 <= target_dir_capacity - 1) {
        longest += L"\\" + std::wstring(200, L'x');
    }
    const std::wstring longest_folder = longest;
    longest += L"\\" + std::wstring(target_dir_capacity - 2 - longest.size(), L'z');
    ASSERT_EQ(longest.size(), target_dir_capacity - 1);
    const struct {
        std::wstring target;
        std::wstring first_search;
    } cases[] = {
        {L"C:\\Temp\\run", L"\\\\?\\C:\\Temp"},
        {L"C:\\Temp\\run\\", L"\\\\?\\C:\\Temp"},
        {L"C:/Temp//sub/../run/.", L"\\\\?\\C:\\Temp"},
        {L"\\\\server\\share\\run", L"\\\\?\\UNC\\server\\share\\"},
        {L"\\\\server\\share\\sub\\..\\run\\", L"\\\\?\\UNC\\server\\share\\"},
        {L"\\\\server\\share\\sub\\run", L"\\\\?\\UNC\\server\\share\\sub"},
        {std::wstring(L"C:\\") + std::wstring(255, L'x'), L"\\\\?\\C:\\"},
        {longest, long_form(longest_folder)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.target.substr(0, 40)));
        // Leftovers behind the path must not be read as part of it.
        wchar_t target_dir[target_dir_capacity];
        std::wmemset(target_dir, L'y', target_dir_capacity);
        std::wmemcpy(target_dir, c.target.c_str(), c.target.size() + 1);
        searched_names.clear();
        {
            ImportHook hook("kernel32.dll", "CreateFileW", (void*)&refuse_search);
            remove_directory_tree(target_dir, test_walk);
        }
        EXPECT_EQ(searched_names, std::vector<std::wstring>{c.first_search});
    }
}

namespace {
// What the walk's native opens and its attribute changes were: recorded by hooks, checked after.
struct OpenRecord {
    ULONG options;
    ACCESS_MASK access;
    std::wstring name; // the name the system knows the opened entry by; empty when it failed
};
std::mutex records_mutex;
std::vector<OpenRecord> open_records;
std::atomic<int> basic_changes{0};
std::atomic<int> basic_changes_without_access{0};
std::vector<HANDLE> helper_threads;
ImportHook* native_open_hook = nullptr;
ImportHook* basic_change_hook = nullptr;
ImportHook* thread_hook = nullptr;
DWORD starter_thread = 0;
bool slow_helpers = false;

std::wstring known_name(HANDLE handle) {
    alignas(FILE_NAME_INFO) unsigned char buffer[sizeof(FILE_NAME_INFO) + 65536];
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, buffer, sizeof buffer)) {
        return L"";
    }
    const auto& name = *reinterpret_cast<const FILE_NAME_INFO*>(buffer);
    return std::wstring(name.FileName, name.FileNameLength / sizeof(wchar_t));
}

LONG WINAPI recording_open(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                           PIO_STATUS_BLOCK io, PLARGE_INTEGER size, ULONG file_attributes,
                           ULONG share, ULONG disposition, ULONG options, PVOID ea,
                           ULONG ea_length) {
    if (slow_helpers && GetCurrentThreadId() != starter_thread) {
        Sleep(2); // the helpers fall behind the thread that started them
    }
    const LONG status = native_open_hook->original<decltype(&NtCreateFile)>()(
        handle, access, attributes, io, size, file_attributes, share, disposition, options, ea,
        ea_length);
    OpenRecord record{options, access, status >= 0 ? known_name(*handle) : L""};
    const std::lock_guard<std::mutex> lock(records_mutex);
    open_records.push_back(std::move(record));
    return status;
}

BOOL WINAPI checking_basic_change(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data,
                                  DWORD size) {
    if (kind == FileBasicInfo) {
        ++basic_changes;
        PUBLIC_OBJECT_BASIC_INFORMATION basic{};
        if (NtQueryObject(handle, ObjectBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
            (basic.GrantedAccess & FILE_WRITE_ATTRIBUTES) == 0) {
            ++basic_changes_without_access;
        }
    }
    return basic_change_hook->original<decltype(&SetFileInformationByHandle)>()(handle, kind, data,
                                                                                size);
}

HANDLE WINAPI recording_thread_start(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                     LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                     LPDWORD id) {
    const HANDLE thread = thread_hook->original<decltype(&CreateThread)>()(security, stack, start,
                                                                           parameter, flags, id);
    HANDLE copy = nullptr;
    if (thread != nullptr && DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(),
                                             &copy, SYNCHRONIZE, FALSE, 0)) {
        helper_threads.push_back(copy);
    }
    return thread;
}

} // namespace

// Held for a tree shared among helpers: every open of the walk is of the entry itself, never
// through a link; each file is opened for deletion exactly once, by one walker; a read-only
// file's attributes are changed only through a handle opened for that; and every helper has
// ended when the call returns, even helpers that lag behind.
TEST_F(RemoveTree, SharedWalkOpensEachFileOnceAsItselfAndEndsWithItsHelpers) {
    const std::wstring run = scratch_.path() + L"\\shared";
    ASSERT_TRUE(CreateDirectoryW(run.c_str(), nullptr));
    add_many_small_files(run);
    {
        const std::lock_guard<std::mutex> lock(records_mutex);
        open_records.clear();
    }
    basic_changes = 0;
    basic_changes_without_access = 0;
    helper_threads.clear();
    starter_thread = GetCurrentThreadId();
    slow_helpers = true;
    {
        ImportHook opens("ntdll.dll", "NtCreateFile", (void*)&recording_open);
        native_open_hook = &opens;
        ImportHook changes("kernel32.dll", "SetFileInformationByHandle",
                           (void*)&checking_basic_change);
        basic_change_hook = &changes;
        ImportHook threads("kernel32.dll", "CreateThread", (void*)&recording_thread_start);
        thread_hook = &threads;
        EXPECT_EQ(remove_directory_tree(run.c_str(), test_walk, removal_helpers),
                  RemovalOutcome::removed);
        for (HANDLE thread : helper_threads) {
            EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "a helper still runs";
        }
    }
    slow_helpers = false;
    for (HANDLE thread : helper_threads) {
        WaitForSingleObject(thread, 60000);
        CloseHandle(thread);
    }
    EXPECT_EQ(helper_threads.size(), static_cast<std::size_t>(removal_helpers));
    EXPECT_FALSE(path_exists(run));

    std::vector<std::wstring> deleted_files;
    for (const OpenRecord& record : open_records) {
        EXPECT_NE(record.options & FILE_OPEN_REPARSE_POINT, 0u) << narrow(record.name);
        if ((record.access & DELETE) != 0 && (record.options & FILE_DIRECTORY_FILE) == 0) {
            deleted_files.push_back(record.name);
        }
    }
    std::sort(deleted_files.begin(), deleted_files.end());
    EXPECT_EQ(deleted_files.size(), 480u);
    EXPECT_EQ(std::adjacent_find(deleted_files.begin(), deleted_files.end()), deleted_files.end())
        << "a file was opened for deletion twice";
    // Under Wine the classic deletion needs the read-only attribute cleared first.
    EXPECT_GT(basic_changes, 0);
    EXPECT_EQ(basic_changes_without_access, 0);
}

// A directory is one name whatever its case: opened by another case of its own name, or of its
// folder's, it still goes whole.
TEST_F(RemoveTree, RunDirectoryNamedInAnotherCaseIsRemoved) {
    std::wstring upper_scratch = scratch_.path();
    CharUpperBuffW(upper_scratch.data(), static_cast<DWORD>(upper_scratch.size()));
    ASSERT_NE(upper_scratch, scratch_.path());
    const struct {
        const wchar_t* made;
        std::wstring named;
    } cases[] = {
        {L"run", scratch_.path() + L"\\RUN"},
        {L"Run", scratch_.path() + L"\\rUN"},
        {L"run", upper_scratch + L"\\run"},
        {L"run", upper_scratch + L"\\RuN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.named));
        const std::wstring run = make_run_tree(c.made);
        EXPECT_EQ(remove_directory_tree(c.named.c_str(), test_walk), RemovalOutcome::removed);
        EXPECT_FALSE(path_exists(run));
        remove_tree(run);
    }
}

namespace {
// After the walk has listed the entry trigger, victim is moved aside from the Unix side and a
// link to target put in its place.
struct SiblingSwap {
    std::wstring trigger, victim, aside, target;
    bool armed = false;
    bool swapped = false;
};
SiblingSwap sibling_swap;
ImportHook* sibling_list_hook = nullptr;

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK,
                                               PVOID, ULONG, FILE_INFORMATION_CLASS, BOOLEAN,
                                               PUNICODE_STRING, BOOLEAN);

LONG NTAPI list_then_swap_for_sibling(HANDLE folder, HANDLE event, PVOID apc, PVOID context,
                                      PIO_STATUS_BLOCK io, PVOID buffer, ULONG length,
                                      FILE_INFORMATION_CLASS kind, BOOLEAN single,
                                      PUNICODE_STRING pattern, BOOLEAN restart) {
    const LONG status = sibling_list_hook->original<decltype(&NtQueryDirectoryFile)>()(
        folder, event, apc, context, io, buffer, length, kind, single, pattern, restart);
    // The swap comes after the trigger's listing, before its opening.
    if (sibling_swap.armed && status >= 0 && listing_names(buffer, single, sibling_swap.trigger)) {
        sibling_swap.armed = false;
        // mv's handle is signalled before it has done its work: the move shows when done.
        run_unix_program(L"mv", L"--", {sibling_swap.victim, sibling_swap.aside});
        for (int poll = 0;
             poll < 3000 && (path_exists(sibling_swap.victim) || !path_exists(sibling_swap.aside));
             ++poll) {
            Sleep(10);
        }
        sibling_swap.swapped = !path_exists(sibling_swap.victim) &&
                               make_file_link(sibling_swap.victim, sibling_swap.target);
    }
    return status;
}
} // namespace

// Under Wine a link opens as what it points to, known by that one's name. A sibling of the run
// directory whose name is the run directory's, a character and the entry's name ("run_x" for
// "run\x") is known by a name just as long: only the backslash after the run directory's name
// tells it apart. A link to such a sibling, there from the start or swapped in after the walk
// has listed the entry, is not taken for the entry, and the sibling stays whole: a file with
// its contents, an empty folder (which a deletion through the link would take).
TEST_F(RemoveTree, LinkToASiblingOfASimilarNameLeavesTheSiblingWhole) {
    const std::wstring run = scratch_.path() + L"\\run";
    const std::wstring file_sibling = scratch_.path() + L"\\run_x";
    const std::wstring folder_sibling = scratch_.path() + L"\\run_lib";
    const struct {
        const char* what;
        const wchar_t* entry;
        bool swapped; // false: the link is there from the start
        std::wstring target;
    } cases[] = {
        {"a link to a file", L"x", false, file_sibling},
        {"a file swapped for a link to a file", L"x", true, file_sibling},
        {"a folder swapped for a link to an empty folder", L"lib", true, folder_sibling},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring entry = run + L"\\" + c.entry;
        const std::wstring aside = scratch_.path() + L"\\moved away";
        for (const wchar_t* folder : {L"", L"\\lib"}) {
            ASSERT_TRUE(CreateDirectoryW((run + folder).c_str(), nullptr));
        }
        write_file(run + L"\\app.dll", "run");
        write_file(run + L"\\lib\\lib.txt", "run");
        write_file(file_sibling, "sibling");
        ASSERT_TRUE(CreateDirectoryW(folder_sibling.c_str(), nullptr));
        if (c.swapped) {
            if (std::wstring(c.entry) == L"x") {
                write_file(entry, "run");
            }
        } else {
            ASSERT_TRUE(make_file_link(entry, c.target));
        }
        sibling_swap = {c.entry, entry, aside, c.target, c.swapped, false};
        {
            ImportHook lists("ntdll.dll", "NtQueryDirectoryFile",
                             (void*)&list_then_swap_for_sibling);
            sibling_list_hook = &lists;
            remove_directory_tree(run.c_str(), test_walk);
            sibling_swap.armed = false;
        }
        EXPECT_EQ(sibling_swap.swapped, c.swapped) << "the swap did not happen";
        EXPECT_EQ(read_file(file_sibling), "sibling");
        const DWORD attributes = GetFileAttributesW(folder_sibling.c_str());
        EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES &&
                    (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            << "the empty sibling folder is gone";
        remove_directory_link(entry);
        remove_tree(aside);
        DeleteFileW(aside.c_str());
        remove_tree(run);
        RemoveDirectoryW(folder_sibling.c_str());
        DeleteFileW(file_sibling.c_str());
        ASSERT_FALSE(path_exists(run));
        ASSERT_FALSE(path_exists(aside));
        ASSERT_FALSE(path_exists(folder_sibling));
        ASSERT_FALSE(path_exists(file_sibling));
    }
}
