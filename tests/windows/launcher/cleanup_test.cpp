#include "launcher/cleanup.h"

#include "launcher/launcher_state.h"
#include "platform/process_start.h"
#include "platform/remove_tree.h"
#include "platform/unique_handle.h"
#include "tests/windows/support/counted_import.h"
#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/process.h"
#include "tests/windows/support/scenario.h"

#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The run's state: the one that the console handler reaches, since some tests go through the
// handler.
LauncherState& state = console_reached_state();

// The walk that the tests call directly; the cleanup has its own.
RemovalWalk test_walk;

using AttributeQueries = Counted<1, DWORD, LPCWSTR>;
using Waits = Counted<3, DWORD, HANDLE, DWORD>;
using Terminations = Counted<4, BOOL, HANDLE, UINT>;
using Closes = Counted<5, BOOL, HANDLE>;
using LockAcquisitions = Counted<6, void, PSRWLOCK>;
using FileDeletions = Counted<7, BOOL, LPCWSTR>;
using FolderRemovals = Counted<8, BOOL, LPCWSTR>;
using FileOpens =
    Counted<9, HANDLE, LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE>;
using HandleInformation = Counted<10, BOOL, HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD>;
using NativeOpens = Counted<12, LONG, PHANDLE, ACCESS_MASK, void*, void*, PLARGE_INTEGER, ULONG,
                            ULONG, ULONG, ULONG, PVOID, ULONG>;
using NativeChanges = Counted<13, LONG, HANDLE, void*, PVOID, ULONG, int>;
using ThreadStarts = Counted<11, HANDLE, LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                             LPVOID, DWORD, LPDWORD>;

// The \\?\ form in which the walk names a drive path.
std::wstring long_form(const std::wstring& path) {
    return L"\\\\?\\" + path;
}

// The \\?\ form of the folder that holds path, as the walk opens it: a drive's or share's root
// with its backslash.
std::wstring long_form_of_folder(const std::wstring& path) {
    std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
    if (folder.size() == 2 || std::count(folder.begin(), folder.end(), L'\\') == 3) {
        folder += L'\\';
    }
    if (folder.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC" + folder.substr(1);
    }
    return long_form(folder);
}

// Records the names that CreateFileW is asked to open and passes the calls on. A walk starts by
// opening the folder that holds the directory (and opens everything below relative to that),
// so the calls for that folder's name count the deletion attempts.
class FindNames {
  public:
    FindNames() : hook_("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&call)) {
        hook = &hook_;
        const std::lock_guard<std::mutex> lock(mutex);
        names.clear();
    }
    int walks_of(const std::wstring& directory) const {
        const std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(
            std::count(names.begin(), names.end(), long_form_of_folder(directory)));
    }

    static inline std::mutex mutex;
    static inline std::vector<std::wstring> names;
    // Called before each open is passed on.
    static inline std::function<void(const wchar_t*)> before;

  private:
    static HANDLE WINAPI call(LPCWSTR name, DWORD access, DWORD share,
                              LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                              HANDLE template_file) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            names.push_back(name);
        }
        if (before) {
            before(name);
        }
        return hook->original<decltype(&CreateFileW)>()(name, access, share, security, disposition,
                                                        flags, template_file);
    }
    static inline ImportHook* hook = nullptr;
    ImportHook hook_;
};

// Whether the system knows handle by a name that ends in that of directory (without its drive).
bool is_handle_on(HANDLE handle, const std::wstring& directory) {
    alignas(FILE_NAME_INFO) unsigned char buffer[sizeof(FILE_NAME_INFO) + 65536];
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, buffer, sizeof buffer)) {
        return false;
    }
    const auto& name = *reinterpret_cast<const FILE_NAME_INFO*>(buffer);
    const std::wstring known(name.FileName, name.FileNameLength / sizeof(wchar_t));
    return _wcsicmp(known.c_str(), directory.substr(2).c_str()) == 0;
}

bool is_deletion_request(FILE_INFO_BY_HANDLE_CLASS kind) {
    return kind == FileDispositionInfo || static_cast<int>(kind) == 21; // FileDispositionInfoEx
}

// Records the length of every Sleep call. When sleeping is false the pauses take no time, for
// tests whose deletions cannot succeed.
class Pauses {
  public:
    explicit Pauses(bool sleeping = true)
        : hook_("kernel32.dll", "Sleep", reinterpret_cast<void*>(&call)) {
        hook = &hook_;
        lengths.clear();
        on_pause = nullptr;
        Pauses::sleeping = sleeping;
    }
    ~Pauses() { on_pause = nullptr; }
    int count() const { return static_cast<int>(lengths.size()); }

    static inline std::vector<DWORD> lengths;
    // Called at each pause, before it is taken.
    static inline std::function<void()> on_pause;

  private:
    static void WINAPI call(DWORD milliseconds) {
        lengths.push_back(milliseconds);
        if (on_pause) {
            on_pause();
        }
        if (sleeping) {
            hook->original<decltype(&Sleep)>()(milliseconds);
        }
    }
    static inline ImportHook* hook = nullptr;
    static inline bool sleeping = true;
    ImportHook hook_;
};

struct DeletionCounts {
    explicit DeletionCounts(bool sleeping = true) : pauses(sleeping) {}
    FindNames finds;
    CountedImport<AttributeQueries> attribute_queries{"kernel32.dll", "GetFileAttributesW"};
    Pauses pauses;
};

// Every entry below directory, files, folders and links, by its path relative to directory;
// links are listed but not entered.
std::vector<std::wstring> entries_below(const std::wstring& directory,
                                        const std::wstring& relative = L"") {
    std::vector<std::wstring> entries;
    WIN32_FIND_DATAW found;
    const std::wstring folder = relative.empty() ? directory : directory + L"\\" + relative;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return entries;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring entry = relative.empty() ? name : relative + L"\\" + name;
        entries.push_back(entry);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            for (std::wstring& inner : entries_below(directory, entry)) {
                entries.push_back(std::move(inner));
            }
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(entries.begin(), entries.end());
    return entries;
}

using Entries = std::vector<std::wstring>;

class Cleanup : public testing::Test {
  protected:
    void SetUp() override { reset_state(); }
    void TearDown() override {
        reset_state();
        // Whatever a test removed, nothing beside its run directory may have gone.
        EXPECT_TRUE(scratch_.intact());
    }

    static void reset_state() {
        std::wmemset(state.target_dir, L'\0', target_dir_capacity);
        state.cleanup_armed = false;
        state.child_process = nullptr;
        state.stop.requested = false;
    }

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

    static void arm(const std::wstring& run) {
        std::wcscpy(state.target_dir, run.c_str());
        state.cleanup_armed = true;
    }

    CanaryDirectory scratch_;
};

} // namespace

TEST_F(Cleanup, RemovesTheWholeTreeWithOneAttemptAndOneQuery) {
    const std::wstring run = make_run_tree();
    arm(run);
    DeletionCounts counts;
    cleanup_run(state);
    EXPECT_EQ(counts.finds.walks_of(run), 1);
    EXPECT_EQ(counts.attribute_queries.calls(), 1);
    EXPECT_EQ(counts.pauses.count(), 0);
    EXPECT_FALSE(path_exists(run));
}

TEST_F(Cleanup, NotArmedDeletesNothingAndMakesNoSystemCall) {
    const std::wstring run = make_run_tree();
    std::wcscpy(state.target_dir, run.c_str());
    DeletionCounts counts;
    CountedImport<Waits> waits("kernel32.dll", "WaitForSingleObject");
    CountedImport<Terminations> terminations("kernel32.dll", "TerminateProcess");
    CountedImport<Closes> closes("kernel32.dll", "CloseHandle");
    CountedImport<LockAcquisitions> locks("kernel32.dll", "AcquireSRWLockExclusive");
    CountedImport<FileDeletions> deletions("kernel32.dll", "DeleteFileW");
    CountedImport<FolderRemovals> removals("kernel32.dll", "RemoveDirectoryW");
    CountedImport<FileOpens> opens("kernel32.dll", "CreateFileW");
    CountedImport<HandleInformation> information("kernel32.dll", "SetFileInformationByHandle");
    CountedImport<NativeOpens> native_opens("ntdll.dll", "NtCreateFile");
    CountedImport<NativeChanges> native_changes("ntdll.dll", "NtSetInformationFile");
    cleanup_run(state);
    EXPECT_EQ(static_cast<int>(FindNames::names.size()) + counts.attribute_queries.calls() +
                  counts.pauses.count() + waits.calls() + terminations.calls() + closes.calls() +
                  locks.calls() + deletions.calls() + removals.calls() + opens.calls() +
                  information.calls() + native_opens.calls() + native_changes.calls(),
              0);
    EXPECT_TRUE(path_exists(run + L"\\lib\\nested\\data.bin"));
}

// The 20 pauses of 100 ms keep the give-up time at about 2 s. Everything that can go goes at
// the first attempt; the file that cannot, and the folders holding it, stay.
TEST_F(Cleanup, GivesUpSilentlyAfterTwentyOneAttemptsWithPausesOf100Ms) {
    const std::wstring run = make_run_tree();
    // Open without FILE_SHARE_DELETE: the file, and so its folders, cannot be deleted.
    const UniqueFileHandle held(CreateFileW((run + L"\\lib\\nested\\data.bin").c_str(),
                                            GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                            nullptr));
    ASSERT_TRUE(held.valid());
    arm(run);
    DeletionCounts counts;
    Entries at_first_pause;
    Pauses::on_pause = [&] {
        if (Pauses::lengths.size() == 1) {
            at_first_pause = entries_below(run);
        }
    };
    cleanup_run(state);
    EXPECT_EQ(counts.finds.walks_of(run), 21);
    EXPECT_EQ(counts.attribute_queries.calls(), 20);
    EXPECT_EQ(Pauses::lengths, std::vector<DWORD>(20, 100));
    const Entries held_and_its_folders = {L"lib", L"lib\\nested", L"lib\\nested\\data.bin"};
    EXPECT_EQ(at_first_pause, held_and_its_folders);
    EXPECT_EQ(entries_below(run), held_and_its_folders);
}

namespace {
ImportHook* disposition_hook = nullptr;
ImportHook* close_hook_for_replacing = nullptr;
std::wstring replaced_directory;
HANDLE replaced_handle = nullptr;

// Notes the handle through which the directory itself is being deleted.
BOOL WINAPI note_directory_deletion(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data,
                                    DWORD size) {
    const BOOL done = disposition_hook->original<decltype(&SetFileInformationByHandle)>()(
        handle, kind, data, size);
    if (done && is_deletion_request(kind) && is_handle_on(handle, replaced_directory)) {
        replaced_handle = handle;
    }
    return done;
}

// Once that handle is closed, and the directory is gone, a file takes its name.
BOOL WINAPI replace_directory_by_file(HANDLE handle) {
    const BOOL closed = close_hook_for_replacing->original<decltype(&CloseHandle)>()(handle);
    if (handle == replaced_handle) {
        replaced_handle = nullptr;
        write_file(replaced_directory, "a file now");
    }
    return closed;
}
} // namespace

TEST_F(Cleanup, StopsWhenTheTargetIsAFileAfterTheFirstAttempt) {
    const std::wstring run = make_run_tree();
    arm(run);
    DeletionCounts counts;
    replaced_directory = run;
    ImportHook noting("kernel32.dll", "SetFileInformationByHandle",
                      (void*)&note_directory_deletion);
    disposition_hook = &noting;
    ImportHook replacing("kernel32.dll", "CloseHandle", (void*)&replace_directory_by_file);
    close_hook_for_replacing = &replacing;
    cleanup_run(state);
    EXPECT_EQ(counts.finds.walks_of(run), 1);
    EXPECT_EQ(counts.attribute_queries.calls(), 1);
    EXPECT_EQ(counts.pauses.count(), 0);
    EXPECT_EQ(read_file(run), "a file now");
}

TEST_F(Cleanup, RemovesReadOnlyHiddenAndSystemFilesAtTheFirstAttempt) {
    const std::wstring run = make_run_tree();
    const struct {
        const wchar_t* name;
        DWORD attributes;
    } files[] = {
        {L"\\read-only.txt", FILE_ATTRIBUTE_READONLY},
        {L"\\lib\\hidden.txt", FILE_ATTRIBUTE_HIDDEN},
        {L"\\lib\\nested\\system.txt", FILE_ATTRIBUTE_SYSTEM},
        {L"\\empty\\all three.txt",
         FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
    };
    for (const auto& file : files) {
        const std::wstring path = run + file.name;
        write_file(path, "kept by its attributes");
        ASSERT_TRUE(SetFileAttributesW(path.c_str(), file.attributes));
    }
    arm(run);
    DeletionCounts counts;
    cleanup_run(state);
    EXPECT_EQ(counts.finds.walks_of(run), 1);
    EXPECT_FALSE(path_exists(run));
}

// Past MAX_PATH, and as long as Wine lets a path get below the unpacker's 4096 units: Wine's
// limit is the Unix one of its prefix's path plus the Windows path, a little below 4096.
TEST_F(Cleanup, RemovesPathsPastMaxPathAndAsLongAsWineAllows) {
    {
        SCOPED_TRACE("a folder name of 230 units");
        const std::wstring run = make_run_tree();
        const std::wstring folder = run + L"\\" + std::wstring(230, L'f');
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        write_file(folder + L"\\f.txt", "past MAX_PATH");
        ASSERT_GT(folder.size() + 6, static_cast<std::size_t>(MAX_PATH));
        arm(run);
        DeletionCounts counts;
        cleanup_run(state);
        EXPECT_EQ(counts.finds.walks_of(run), 1);
        EXPECT_FALSE(path_exists(run));
    }
    {
        SCOPED_TRACE("folders of 200 units and a file up to the longest path");
        const std::wstring run = make_run_tree(L"long");
        constexpr std::size_t longest_name = 255;
        std::wstring folder = run;
        while (folder.size() + 1 + 200 + 1 + longest_name < target_dir_capacity &&
               CreateDirectoryW((folder + L"\\" + std::wstring(200, L'd')).c_str(), nullptr)) {
            folder += L"\\" + std::wstring(200, L'd');
        }
        // The longest file path that Wine takes, tried from 4095 units down: a name of up to
        // 255 units, in one more folder when the chain leaves more room than that.
        std::wstring longest;
        for (std::size_t total = target_dir_capacity - 1; total > folder.size() + 1; --total) {
            const std::size_t room = total - folder.size() - 1;
            std::wstring parent = folder;
            if (room > longest_name) {
                parent += L"\\" + std::wstring(room - longest_name - 1, L'g');
                CreateDirectoryW(parent.c_str(), nullptr);
            }
            const std::wstring path =
                parent + L"\\" + std::wstring(total - parent.size() - 1, L'n');
            const UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file) {
                longest = path;
                break;
            }
        }
        std::printf("longest path: %zu units\n", longest.size());
        ASSERT_GT(longest.size(), 3500u);
        ASSERT_LT(longest.size(), target_dir_capacity);
        arm(run);
        DeletionCounts counts;
        cleanup_run(state);
        EXPECT_EQ(counts.finds.walks_of(run), 1);
        EXPECT_FALSE(path_exists(run));
    }
}

// A link inside the run directory to a folder outside it: the walk removes the link itself or
// leaves it, and never enters it. Under Wine RemoveDirectoryW on the link reaches the folder it
// points to and fails there, as that is not empty: the link and the folders that hold it stay,
// everything else goes.
TEST_F(Cleanup, DirectoryLinkToAFolderOutsideIsNeverEntered) {
    const std::wstring run = make_run_tree();
    const std::wstring outside = scratch_.path() + L"\\outside";
    ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((outside + L"\\inner").c_str(), nullptr));
    write_file(outside + L"\\kept.txt", "outside the run");
    write_file(outside + L"\\inner\\kept too.txt", "outside the run, deeper");
    const std::wstring link = run + L"\\lib\\link";
    ASSERT_TRUE(make_directory_link(link, outside));
    EXPECT_EQ(read_file(link + L"\\kept.txt"), "outside the run");
    arm(run);
    {
        DeletionCounts counts(false);
        cleanup_run(state);
    }
    EXPECT_EQ(read_file(outside + L"\\kept.txt"), "outside the run");
    EXPECT_EQ(read_file(outside + L"\\inner\\kept too.txt"), "outside the run, deeper");
    if (path_exists(link)) {
        EXPECT_EQ(entries_below(run), (Entries{L"lib", L"lib\\link"}));
        EXPECT_TRUE(remove_directory_link(link));
    } else {
        EXPECT_FALSE(path_exists(run));
    }
}

// A link to an empty folder outside, inside the run directory or in its place. Under Wine every
// deletion of the link reaches the folder it points to, and an empty one would go: the walk
// leaves the link, and the folder stays.
TEST_F(Cleanup, DirectoryLinkToAnEmptyFolderOutsideLeavesTheFolder) {
    const std::wstring run = make_run_tree();
    const std::wstring outside = scratch_.path() + L"\\empty outside";
    ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
    const struct {
        const char* place;
        std::wstring link;
        std::wstring target_dir;
    } cases[] = {
        {"inside the run directory", run + L"\\lib\\link", run},
        {"in the run directory's place", scratch_.path() + L"\\run link",
         scratch_.path() + L"\\run link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        ASSERT_TRUE(make_directory_link(c.link, outside));
        arm(c.target_dir);
        {
            DeletionCounts counts(false);
            cleanup_run(state);
        }
        const DWORD attributes = GetFileAttributesW(outside.c_str());
        EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
        if (path_exists(c.link)) {
            EXPECT_TRUE(remove_directory_link(c.link));
        }
    }
    remove_directory_tree(run.c_str(), test_walk);
    EXPECT_FALSE(path_exists(run));
}

// A link inside the run directory to a file outside it. Wine shows it as the file itself, and
// deleting it by its name deletes the file it points to: the walk leaves it, and the user's
// file survives.
TEST_F(Cleanup, FileLinkToAFileOutsideLeavesTheFile) {
    const std::wstring run = make_run_tree();
    const std::wstring outside = scratch_.path() + L"\\outside.txt";
    write_file(outside, "a user's file");
    ASSERT_TRUE(SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::wstring link = run + L"\\lib\\file link";
    ASSERT_TRUE(make_file_link(link, outside));
    EXPECT_EQ(read_file(link), "a user's file");
    arm(run);
    {
        DeletionCounts counts(false);
        cleanup_run(state);
    }
    EXPECT_EQ(read_file(outside), "a user's file");
    EXPECT_NE(GetFileAttributesW(outside.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    if (path_exists(link)) {
        EXPECT_EQ(entries_below(run), (Entries{L"lib", L"lib\\file link"}));
        EXPECT_TRUE(remove_directory_link(link));
    } else {
        EXPECT_FALSE(path_exists(run));
    }
    SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A tree of many files is shared among helper threads, and each of them takes the same care:
// links to outside stay (under Wine) with what they point to, read-only files go, a file that
// another handle holds stays with its folder until it is released.
TEST_F(Cleanup, ManyFilesAreSharedAmongThreadsWithTheSameCare) {
    const std::wstring run = make_run_tree();
    // 480 files, well above the count at which the walk starts its helpers.
    add_many_small_files(run);
    const std::wstring outside_file = scratch_.path() + L"\\outside.txt";
    const std::wstring outside_folder = scratch_.path() + L"\\outside";
    const std::wstring empty_outside = scratch_.path() + L"\\empty outside";
    write_file(outside_file, "a user's file");
    ASSERT_TRUE(SetFileAttributesW(outside_file.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CreateDirectoryW(outside_folder.c_str(), nullptr));
    write_file(outside_folder + L"\\kept.txt", "outside the run");
    ASSERT_TRUE(CreateDirectoryW(empty_outside.c_str(), nullptr));
    const std::wstring file_link = L"pkg3\\file link";
    const std::wstring folder_link = L"pkg5\\tests\\folder link";
    const std::wstring empty_link = L"pkg8\\empty link";
    ASSERT_TRUE(make_file_link(run + L"\\" + file_link, outside_file));
    ASSERT_TRUE(make_directory_link(run + L"\\" + folder_link, outside_folder));
    ASSERT_TRUE(make_directory_link(run + L"\\" + empty_link, empty_outside));
    UniqueFileHandle held(CreateFileW((run + L"\\pkg10\\held.bin").c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());

    arm(run);
    {
        DeletionCounts counts(false);
        CountedImport<ThreadStarts> threads("kernel32.dll", "CreateThread");
        cleanup_run(state);
        EXPECT_EQ(threads.calls(), static_cast<int>(removal_helpers));
    }
    EXPECT_EQ(read_file(outside_file), "a user's file");
    EXPECT_NE(GetFileAttributesW(outside_file.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(read_file(outside_folder + L"\\kept.txt"), "outside the run");
    EXPECT_NE(GetFileAttributesW(empty_outside.c_str()), INVALID_FILE_ATTRIBUTES);
    Entries left = {L"pkg10", L"pkg10\\held.bin"};
    for (const std::wstring& link : {file_link, folder_link, empty_link}) {
        if (path_exists(run + L"\\" + link)) {
            for (std::size_t end = link.find(L'\\'); end != std::wstring::npos;
                 end = link.find(L'\\', end + 1)) {
                left.push_back(link.substr(0, end));
            }
            left.push_back(link);
        }
    }
    std::sort(left.begin(), left.end());
    left.erase(std::unique(left.begin(), left.end()), left.end());
    EXPECT_EQ(entries_below(run), left);

    held.reset();
    for (const std::wstring& link : {file_link, folder_link, empty_link}) {
        if (path_exists(run + L"\\" + link)) {
            EXPECT_TRUE(remove_directory_link(run + L"\\" + link));
        }
    }
    cleanup_run(state);
    EXPECT_FALSE(path_exists(run));
    SetFileAttributesW(outside_file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Helpers pay for many files and for many bytes, not for a small tree: a few large files start
// them as many small ones do, and either tree goes whole.
TEST_F(Cleanup, HelpersStartForManyBytesAsForManyFiles) {
    const struct {
        const char* what;
        int files;
        std::size_t size;
        int helpers;
    } cases[] = {
        {"a few small files", 20, 1000, 0},
        {"a few large files", 3, std::size_t{6} << 20, static_cast<int>(removal_helpers)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring run = make_run_tree();
        for (int file = 0; file < c.files; ++file) {
            write_file(run + L"\\lib\\part" + std::to_wstring(file) + L".bin",
                       std::string(c.size, 'x'));
        }
        arm(run);
        {
            DeletionCounts counts(false);
            CountedImport<ThreadStarts> threads("kernel32.dll", "CreateThread");
            cleanup_run(state);
            EXPECT_EQ(threads.calls(), c.helpers);
        }
        EXPECT_FALSE(path_exists(run));
    }
}

SCENARIO(hold_file_open) {
    // Without FILE_SHARE_DELETE: nobody can delete the file while this process has it open.
    const UniqueFileHandle file(CreateFileW(scenario_argument(0), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return 10;
    }
    const UniqueHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, scenario_argument(1)));
    const UniqueHandle release(OpenEventW(SYNCHRONIZE, FALSE, scenario_argument(2)));
    if (!ready || !release || !SetEvent(ready.get())) {
        return 11;
    }
    // Held until the test has seen the removal pause for it, however busy the machine.
    return WaitForSingleObject(release.get(), 60000) == WAIT_OBJECT_0 ? 0 : 12;
}

namespace {
// Starts a scenario of this executable without waiting for it.
UniqueHandle start_scenario(const std::wstring& name_and_arguments) {
    const std::wstring application = test_binary_directory() + L"\\cleanup_test.exe";
    std::wstring line = quoted_own_path() + L" --scenario " + name_and_arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    UniqueProcessInformation created;
    if (!create_process_retrying(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                 nullptr, nullptr, &startup, created.put())) {
        ADD_FAILURE() << "cannot start " << narrow(name_and_arguments) << ": " << GetLastError();
        return UniqueHandle();
    }
    return created.take_process();
}
} // namespace

// A process that outlived the child still has a file open: the first attempt removes
// everything else, and a later one the file and its folders, once that process has closed it.
TEST_F(Cleanup, FileHeldByAnotherProcessGoesWithinTheRetriesOnceClosed) {
    const std::wstring run = make_run_tree();
    const std::wstring held = run + L"\\lib\\nested\\data.bin";
    const std::wstring ready_name =
        L"bruvik_cleanup_held_" + std::to_wstring(GetCurrentProcessId());
    const std::wstring release_name =
        L"bruvik_cleanup_release_" + std::to_wstring(GetCurrentProcessId());
    const UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
    ASSERT_TRUE(ready.valid());
    const UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, release_name.c_str()));
    ASSERT_TRUE(release.valid());
    const UniqueHandle holder =
        start_scenario(L"hold_file_open \"" + held + L"\" " + ready_name + L" " + release_name);
    ASSERT_TRUE(holder.valid());
    const HANDLE either[] = {ready.get(), holder.get()};
    ASSERT_EQ(WaitForMultipleObjects(2, either, FALSE, 60000), WAIT_OBJECT_0);

    arm(run);
    DeletionCounts counts;
    Entries at_first_pause;
    // The holder closes the file during the first pause and has ended before the next
    // attempt: the states, not the times, decide which attempt removes what.
    bool holder_ended = false;
    Pauses::on_pause = [&] {
        if (Pauses::lengths.size() == 1) {
            at_first_pause = entries_below(run);
            holder_ended = SetEvent(release.get()) &&
                           WaitForSingleObject(holder.get(), 60000) == WAIT_OBJECT_0;
        }
    };
    cleanup_run(state);
    EXPECT_TRUE(holder_ended);
    EXPECT_EQ(at_first_pause, (Entries{L"lib", L"lib\\nested", L"lib\\nested\\data.bin"}));
    EXPECT_FALSE(path_exists(run));
    EXPECT_GE(counts.pauses.count(), 1);
    EXPECT_EQ(Pauses::lengths, std::vector<DWORD>(Pauses::lengths.size(), 100));
    EXPECT_EQ(counts.finds.walks_of(run), counts.pauses.count() + 1);

    ASSERT_EQ(WaitForSingleObject(holder.get(), 60000), WAIT_OBJECT_0);
    DWORD exit_code = 0xDEAD;
    GetExitCodeProcess(holder.get(), &exit_code);
    EXPECT_EQ(exit_code, 0u);
}

namespace {
std::atomic<bool> in_root_removal{false};
std::atomic<bool> root_removal_started{false};
std::atomic<int> walks_during_removal{0};
std::wstring slow_root;
ImportHook* slow_hook = nullptr;

// Makes the deletion of the directory itself slow.
BOOL WINAPI slow_root_removal(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data,
                              DWORD size) {
    const auto original = slow_hook->original<decltype(&SetFileInformationByHandle)>();
    if (!is_deletion_request(kind) || !is_handle_on(handle, slow_root)) {
        return original(handle, kind, data, size);
    }
    in_root_removal = true;
    root_removal_started = true;
    Sleep(300); // long enough for the second cleanup to arrive
    const BOOL removed = original(handle, kind, data, size);
    in_root_removal = false;
    return removed;
}
} // namespace

TEST_F(Cleanup, SecondCleanupWaitsForTheDeletionUnderWay) {
    const std::wstring run = make_run_tree();
    arm(run);
    slow_root = run;
    FindNames finds;
    FindNames::before = [&run](const wchar_t* name) {
        if (in_root_removal && long_form_of_folder(run) == name) {
            ++walks_during_removal;
        }
    };
    ImportHook hook("kernel32.dll", "SetFileInformationByHandle", (void*)&slow_root_removal);
    slow_hook = &hook;
    std::thread first([] { cleanup_run(state); });
    while (!root_removal_started) {
        Sleep(1);
    }
    cleanup_run(state);
    EXPECT_FALSE(path_exists(run)); // this caller returned only after the deletion had ended
    first.join();
    FindNames::before = nullptr;
    EXPECT_EQ(walks_during_removal, 0);
    EXPECT_EQ(finds.walks_of(run), 2);
}

SCENARIO(sleep_then_exit) {
    Sleep(std::wcstoul(scenario_argument(0), nullptr, 10));
    return static_cast<int>(std::wcstoul(scenario_argument(1), nullptr, 10));
}

namespace {
ImportHook* close_hook = nullptr;
std::vector<HANDLE> closed_handles;
BOOL WINAPI recording_close_handle(HANDLE handle) {
    closed_handles.push_back(handle);
    return close_hook->original<decltype(&CloseHandle)>()(handle);
}

UniqueHandle start_sleeper(DWORD sleep_ms, DWORD exit_code) {
    return start_scenario(L"sleep_then_exit " + std::to_wstring(sleep_ms) + L" " +
                          std::to_wstring(exit_code));
}
} // namespace

TEST_F(Cleanup, EndsAChildOnlyWhenItOutlivesTheGraceTime) {
    const struct {
        DWORD sleep_ms;
        DWORD exit_code;
    } cases[] = {{200, 7}, {600000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sleep_ms);
        const UniqueHandle child = start_sleeper(c.sleep_ms, 7);
        ASSERT_TRUE(child.valid());
        HANDLE handed = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), child.get(), GetCurrentProcess(), &handed,
                                    0, FALSE, DUPLICATE_SAME_ACCESS));
        state.child_process = handed;
        closed_handles.clear();
        {
            ImportHook hook("kernel32.dll", "CloseHandle", (void*)&recording_close_handle);
            close_hook = &hook;
            cleanup_run(state);
        }
        EXPECT_EQ(state.child_process.load(), nullptr);
        EXPECT_EQ(std::count(closed_handles.begin(), closed_handles.end(), handed), 1);
        ASSERT_EQ(WaitForSingleObject(child.get(), 0), WAIT_OBJECT_0);
        DWORD exit_code = 0xDEAD;
        GetExitCodeProcess(child.get(), &exit_code);
        EXPECT_EQ(exit_code, c.exit_code);
    }
}

namespace {
// The calls that the cleanup makes on the child's handle, in their order.
HANDLE watched_child = nullptr;
std::vector<std::string> child_calls;
ImportHook* child_wait_hook = nullptr;
ImportHook* child_termination_hook = nullptr;
DWORD WINAPI recording_wait(HANDLE handle, DWORD milliseconds) {
    if (handle == watched_child) {
        child_calls.push_back("wait");
    }
    return child_wait_hook->original<decltype(&WaitForSingleObject)>()(handle, milliseconds);
}
BOOL WINAPI recording_termination(HANDLE process, UINT exit_code) {
    if (process == watched_child) {
        child_calls.push_back("terminate");
    }
    return child_termination_hook->original<decltype(&TerminateProcess)>()(process, exit_code);
}
} // namespace

// A console event while the child still waits for its files ends the child at once, before any
// wait for it: it runs nothing yet and holds the directory until it is gone. A child that runs
// the application gets its grace time first.
TEST_F(Cleanup, ConsoleEventEndsAChildThatWaitsForItsFilesAtOnce) {
    const struct {
        bool waiting;
        std::vector<std::string> calls;
    } cases[] = {
        {true, {"terminate", "wait"}},
        {false, {"wait", "terminate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waiting);
        const std::wstring run = make_run_tree();
        arm(run);
        const UniqueHandle child = start_sleeper(600000, 7);
        ASSERT_TRUE(child.valid());
        HANDLE handed = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), child.get(), GetCurrentProcess(), &handed,
                                    0, FALSE, DUPLICATE_SAME_ACCESS));
        state.child_process = handed;
        state.child_waiting = c.waiting;
        watched_child = handed;
        child_calls.clear();
        {
            ImportHook waits("kernel32.dll", "WaitForSingleObject", (void*)&recording_wait);
            child_wait_hook = &waits;
            ImportHook terminations("kernel32.dll", "TerminateProcess",
                                    (void*)&recording_termination);
            child_termination_hook = &terminations;
            EXPECT_EQ(console_ctrl_handler(CTRL_C_EVENT), FALSE);
        }
        watched_child = nullptr;
        state.child_waiting = false;
        EXPECT_EQ(child_calls, c.calls);
        EXPECT_EQ(WaitForSingleObject(child.get(), 60000), WAIT_OBJECT_0);
        EXPECT_FALSE(path_exists(run));
        state.stop.requested = false;
    }
}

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
        const std::wstring run = make_run_tree(L"run" + std::to_wstring(c.event));
        arm(run);
        EXPECT_EQ(console_ctrl_handler(c.event), FALSE);
        EXPECT_EQ(path_exists(run), !c.cleans_up);
    }
}

SCENARIO(console_interrupt_reaches_the_handler) {
    const std::wstring run = scenario_argument(0);
    const std::wstring helper = test_binary_directory() + L"\\cleanup_console_helper.exe";
    const int failed_step =
        interrupt_from_own_console(helper, L"cleanup_console_helper \"" + run + L"\"",
                                   [&run] { return path_exists(run + L"\\ready"); });
    if (failed_step != 0) {
        return failed_step;
    }
    return path_exists(run) ? 25 : 0;
}

TEST_F(Cleanup, RealInterruptRemovesTheDirectory) {
    const std::wstring run = make_run_tree();
    const ProcessResult result =
        run_scenario("console_interrupt_reaches_the_handler", {}, L"\"" + run + L"\"");
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_FALSE(path_exists(run));
}

namespace {

// The attacker of a cleanup: at one moment of the walk, a folder of the run directory (the top
// or one below it) is moved away from the Unix side and a link put in its place, to a folder
// outside that has entries of the same names, so that a walk that went by path would find them.
enum class Moment {
    top_opened,     // right after the walk has opened the top
    entry_listed,   // after a folder's listing has shown the entry trigger, before it is opened
    folder_removal, // just before the emptied folder trigger is opened for its removal
    top_deletion,   // just before the emptied top is deleted
};

struct Attack {
    Moment moment;
    std::wstring trigger;
    std::wstring victim;
    std::wstring aside;
    std::wstring target;
    bool armed = false;
    bool swapped = false;
};
Attack attack;
ImportHook* attack_open_hook = nullptr;
ImportHook* attack_list_hook = nullptr;
ImportHook* attack_change_hook = nullptr;

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK,
                                               PVOID, ULONG, FILE_INFORMATION_CLASS, BOOLEAN,
                                               PUNICODE_STRING, BOOLEAN);

void swap_now() {
    attack.armed = false;
    attack.swapped = swap_for_directory_link(attack.victim, attack.aside, attack.target);
}

bool is_named(POBJECT_ATTRIBUTES attributes, const std::wstring& name) {
    const UNICODE_STRING& object = *attributes->ObjectName;
    return std::wstring(object.Buffer, object.Length / sizeof(wchar_t)) == name;
}

LONG WINAPI open_then_swap(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                           PIO_STATUS_BLOCK io, PLARGE_INTEGER size, ULONG file_attributes,
                           ULONG share, ULONG disposition, ULONG options, PVOID ea,
                           ULONG ea_length) {
    const bool for_deletion = (access & DELETE) != 0 && (options & FILE_DIRECTORY_FILE) != 0 &&
                              is_named(attributes, attack.trigger);
    if (attack.armed && attack.moment == Moment::folder_removal && for_deletion) {
        swap_now();
    }
    const LONG status = attack_open_hook->original<decltype(&NtCreateFile)>()(
        handle, access, attributes, io, size, file_attributes, share, disposition, options, ea,
        ea_length);
    if (attack.armed && attack.moment == Moment::top_opened && for_deletion && status >= 0) {
        swap_now();
    }
    return status;
}

LONG NTAPI list_then_swap(HANDLE folder, HANDLE event, PVOID apc, PVOID context,
                          PIO_STATUS_BLOCK io, PVOID buffer, ULONG length,
                          FILE_INFORMATION_CLASS kind, BOOLEAN single, PUNICODE_STRING pattern,
                          BOOLEAN restart) {
    const LONG status = attack_list_hook->original<decltype(&NtQueryDirectoryFile)>()(
        folder, event, apc, context, io, buffer, length, kind, single, pattern, restart);
    // The swap comes after the trigger's listing, before its opening.
    if (attack.armed && attack.moment == Moment::entry_listed && status >= 0 &&
        listing_names(buffer, single, attack.trigger)) {
        swap_now();
    }
    return status;
}

BOOL WINAPI change_then_swap(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data,
                             DWORD size) {
    if (attack.armed && attack.moment == Moment::top_deletion && is_deletion_request(kind) &&
        is_handle_on(handle, attack.victim)) {
        swap_now();
    }
    return attack_change_hook->original<decltype(&SetFileInformationByHandle)>()(handle, kind, data,
                                                                                 size);
}

// The run directory and the folder outside: the same names, in different files.
void make_attacked_trees(const std::wstring& run, const std::wstring& outside) {
    for (const std::wstring& root : {run, outside}) {
        for (const wchar_t* folder : {L"", L"\\lib", L"\\lib\\nested", L"\\empty"}) {
            ASSERT_TRUE(CreateDirectoryW((root + folder).c_str(), nullptr));
        }
        write_file(root + L"\\app.dll", root == run ? "run" : "outside");
        write_file(root + L"\\lib\\lib.txt", root == run ? "run" : "outside");
    }
    write_file(run + L"\\lib\\nested\\data.bin", "run");
    write_file(outside + L"\\kept.txt", "outside");
}

testing::AssertionResult outside_whole(const std::wstring& outside) {
    for (const wchar_t* folder : {L"", L"\\lib", L"\\lib\\nested", L"\\empty"}) {
        const DWORD attributes = GetFileAttributesW((outside + folder).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return testing::AssertionFailure() << narrow(outside + folder) << " is gone";
        }
    }
    for (const wchar_t* file : {L"\\app.dll", L"\\lib\\lib.txt", L"\\kept.txt"}) {
        if (!path_exists(outside + file) || read_file(outside + file) != "outside") {
            return testing::AssertionFailure() << narrow(outside + file) << " is gone";
        }
    }
    return testing::AssertionSuccess();
}

} // namespace

// Whatever is swapped for a link at whichever moment of the walk, from outside Wine where share
// modes do not count, nothing outside the run directory is deleted: not a file, not an empty
// folder, not the folder that the link points to.
TEST_F(Cleanup, SwapsForALinkAtAnyMomentOfTheWalkLeaveTheOutsideWhole) {
    const std::wstring run = scratch_.path() + L"\\run";
    const std::wstring outside = scratch_.path() + L"\\outside";
    const std::wstring aside = scratch_.path() + L"\\moved away";
    const struct {
        const char* what;
        Moment moment;
        std::wstring trigger;
        std::wstring victim;
        std::wstring target;
    } cases[] = {
        {"the top, once opened", Moment::top_opened, L"run", run, outside},
        {"the top, between listing a file and opening it", Moment::entry_listed, L"app.dll", run,
         outside},
        {"a folder, between its listing in its parent and its opening", Moment::entry_listed,
         L"lib", run + L"\\lib", outside + L"\\lib"},
        {"a folder, while it is walked", Moment::entry_listed, L"lib.txt", run + L"\\lib",
         outside + L"\\lib"},
        {"an emptied folder, before its removal", Moment::folder_removal, L"empty",
         run + L"\\empty", outside + L"\\empty"},
        {"the emptied top, before its deletion", Moment::top_deletion, L"", run,
         outside + L"\\empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_attacked_trees(run, outside);
        attack.moment = c.moment;
        attack.trigger = c.trigger;
        attack.victim = c.victim;
        attack.aside = aside;
        attack.target = c.target;
        attack.swapped = false;
        attack.armed = true;
        arm(run);
        {
            ImportHook opens("ntdll.dll", "NtCreateFile", (void*)&open_then_swap);
            attack_open_hook = &opens;
            ImportHook lists("ntdll.dll", "NtQueryDirectoryFile", (void*)&list_then_swap);
            attack_list_hook = &lists;
            ImportHook changes("kernel32.dll", "SetFileInformationByHandle",
                               (void*)&change_then_swap);
            attack_change_hook = &changes;
            cleanup_run(state);
            attack.armed = false;
        }
        EXPECT_TRUE(attack.swapped) << "the swap did not happen";
        EXPECT_TRUE(outside_whole(outside));
        // The link, dangling or not; the walk can remove it on Windows, not under Wine.
        remove_directory_link(c.victim);
        remove_tree(aside);
        remove_tree(run);
        remove_tree(outside);
        ASSERT_FALSE(path_exists(run));
        ASSERT_FALSE(path_exists(aside));
        ASSERT_FALSE(path_exists(outside));
    }
}

namespace {

int handovers = 0;

bool hand_over_done(const wchar_t*) {
    ++handovers;
    return true;
}

bool hand_over_failed(const wchar_t*) {
    ++handovers;
    return false;
}

bool held_by_another(const wchar_t*) {
    return true;
}

} // namespace

// The removal is offered to the hand-over only when nothing else holds the directory; a
// hand-over that takes it leaves the directory to the other process, one that fails leaves it
// to this one, which removes it as without a hand-over.
TEST_F(Cleanup, HandsTheRemovalOverOnlyWhenNothingElseHoldsAndRemovesItWhenThatFails) {
    const struct {
        const char* what;
        HeldElsewhere held;
        RemovalHandover hand_over;
        int handovers;
        bool removed;
    } cases[] = {
        {"handed over", nullptr, hand_over_done, 1, false},
        {"hand-over failed", nullptr, hand_over_failed, 1, true},
        {"held elsewhere", held_by_another, hand_over_done, 0, false},
        {"held elsewhere, no hand-over", held_by_another, nullptr, 0, false},
        {"no hand-over", nullptr, nullptr, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        const std::wstring run = make_run_tree();
        arm(run);
        handovers = 0;
        cleanup_run_unless_held(state, c.held, c.hand_over);
        EXPECT_EQ(handovers, c.handovers);
        EXPECT_EQ(path_exists(run), !c.removed);
        if (path_exists(run)) {
            remove_tree(run);
        }
    }
}
