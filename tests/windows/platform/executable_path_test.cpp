/*
 * Checks how an executable's path is canonicalized, shortened and cached, on real files and with
 * Win32 calls replaced through import hooks. GetFinalPathNameByHandleW is looked up at run time,
 * so its replacement is handed out by a hooked GetProcAddress. The replacements are plain
 * functions without a context argument: they read their mode, text and original function from
 * namespace variables, which have to be set before the call under test. Tests that count calls or
 * alter a later answer run as scenarios, so that counters and kept paths start fresh in a new
 * process.
 */
#include "platform/executable_path.h"

#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The text that the replaced GetFinalPathNameByHandleW reports, with the real function's
// buffer contract: the length when it fits, else the size needed with the terminator.
std::wstring fake_final_path;

DWORD WINAPI fake_get_final_path(HANDLE, LPWSTR buffer, DWORD size, DWORD) {
    // With size 64, a text of 63 units fits and 63 is returned. A text of 64 units returns 65,
    // which is above size and so cannot be taken for a length.
    if (fake_final_path.size() + 1 > size) {
        return static_cast<DWORD>(fake_final_path.size() + 1);
    }
    std::wmemcpy(buffer, fake_final_path.c_str(), fake_final_path.size() + 1);
    return static_cast<DWORD>(fake_final_path.size());
}

// Zero is how GetFinalPathNameByHandleW reports failure; the buffer stays untouched.
DWORD WINAPI failing_get_final_path(HANDLE, LPWSTR, DWORD, DWORD) {
    return 0;
}

// In the real mode lookups pass through unchanged. In missing the lookup itself yields null, as on
// a system without the function, while in failing the function is found but its call returns 0.
enum class FinalPath { real, fake, failing, missing };
FinalPath final_path_mode = FinalPath::real;
ImportHook* get_proc_address_hook = nullptr;

FARPROC WINAPI replacement_get_proc_address(HMODULE module, LPCSTR name) {
    // GetProcAddress also accepts an ordinal in place of a name, passed as a pointer value of at
    // most 0xFFFF. Such a value is no string, so the range check must come before strcmp reads
    // through it.
    const bool is_final_path = reinterpret_cast<ULONG_PTR>(name) > 0xFFFF &&
                               std::strcmp(name, "GetFinalPathNameByHandleW") == 0;
    if (is_final_path && final_path_mode == FinalPath::fake) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&fake_get_final_path));
    }
    if (is_final_path && final_path_mode == FinalPath::failing) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&failing_get_final_path));
    }
    if (is_final_path && final_path_mode == FinalPath::missing) {
        return nullptr;
    }
    // Every other lookup still has to work while the hook is in place. This needs
    // get_proc_address_hook, which is set only during the life of a FinalPathOverride.
    return get_proc_address_hook->original<decltype(&GetProcAddress)>()(module, name);
}

// Redirects the run-time lookup of GetFinalPathNameByHandleW for as long as it lives.
class FinalPathOverride {
  public:
    // Mode, text and hook pointer are shared variables, so only one override may live at a time: a
    // second would overwrite the settings of the first, and the end of either would reset both.
    FinalPathOverride(FinalPath mode, std::wstring text = L"")
        : hook_("kernel32.dll", "GetProcAddress",
                reinterpret_cast<void*>(&replacement_get_proc_address)) {
        final_path_mode = mode;
        fake_final_path = std::move(text);
        get_proc_address_hook = &hook_;
    }
    ~FinalPathOverride() {
        // The text can stay behind, because it is read only in the fake mode.
        final_path_mode = FinalPath::real;
        get_proc_address_hook = nullptr;
    }

  private:
    ImportHook hook_;
};

// Runs canonicalize_path in place on a copy of path, in a buffer of exactly capacity units. A path
// that does not fit with its terminator is reported as a test failure instead of being written
// past the end. An unexpected error is a non-fatal failure, so the caller still gets the buffer's
// text to compare.
std::wstring canonical(const std::wstring& path, std::size_t capacity = executable_path_capacity) {
    if (path.size() + 1 > capacity) {
        ADD_FAILURE() << "the path does not fit the capacity " << capacity;
        return L"";
    }
    std::vector<wchar_t> buffer(capacity, L'\0');
    std::wmemcpy(buffer.data(), path.c_str(), path.size() + 1);
    const LaunchError error = canonicalize_path(buffer.data(), capacity);
    EXPECT_FALSE(error) << narrow(path) << " kind " << static_cast<int>(error.kind);
    return buffer.data();
}

// The path shortened, or "<capacity>" for a short form that does not fit or grew.
std::wstring shortened(const std::wstring& path) {
    std::vector<wchar_t> buffer(executable_path_capacity, L'\0');
    std::wmemcpy(buffer.data(), path.c_str(), path.size() + 1);
    const LaunchError error = shorten_directory_part(buffer.data(), executable_path_capacity);
    // The capacity error becomes text, so that a scenario can print it for the parent test to
    // compare. Other errors count as test failures.
    if (error.kind == LaunchErrorKind::capacity) {
        return L"<capacity>";
    }
    EXPECT_FALSE(error) << narrow(path) << " kind " << static_cast<int>(error.kind);
    return buffer.data();
}

// Asks the system for the expected value, since generated short names depend on the volume and on
// what else the directory holds. The returned length excludes the terminator. A failure gives
// length 0, hence an empty string and a failed expectation.
std::wstring system_short_form(const std::wstring& path) {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD length = GetShortPathNameW(path.c_str(), buffer, MAX_PATH * 4);
    EXPECT_GT(length, 0u) << narrow(path);
    return std::wstring(buffer, length);
}

// A scratch directory holding "Some Long Directory Name\A Long Leaf Name.txt": a directory
// that has a short form distinct from its name, and a leaf that would have one too.
struct LongNames {
    // Members are initialized in this order, and directory and file are each built from the one
    // before, so the declarations must not be reordered.
    ScratchDirectory scratch;
    std::wstring directory = scratch.path() + L"\\Some Long Directory Name";
    std::wstring file = directory + L"\\A Long Leaf Name.txt";
    std::wstring short_directory;

    LongNames() {
        CreateDirectoryW(directory.c_str(), nullptr);
        write_file(file, "x");
        // The short form can be queried only once the directory exists, so it is filled in here
        // and not in a member initializer.
        short_directory = system_short_form(directory);
    }
};

// A directory that does not exist has no short form, so paths below it pass through shortening
// unchanged and their expected results can be written out literally.
const wchar_t* const missing_directory = L"C:\\No Such Directory Anywhere";

} // namespace

TEST(CanonicalizePath, RealFileLosesDrivePrefixAndGetsShortDirectoryWithLongLeaf) {
    LongNames names;
    // On a volume that creates no short names both forms would be equal and the comparisons below
    // would prove nothing, so the test stops here.
    ASSERT_EQ(names.short_directory.find(L"Some Long Directory Name"), std::wstring::npos);
    const std::wstring expected = names.short_directory + L"\\A Long Leaf Name.txt";
    EXPECT_EQ(canonical(names.file), expected);
    EXPECT_EQ(canonical(L"\\\\?\\" + names.file), expected);
}

TEST(CanonicalizePath, FinalPathFormsAndTheirPrefixes) {
    LongNames names;
    struct Case {
        std::wstring final_path;
        std::wstring expected;
    };
    const std::wstring missing = missing_directory;
    const std::wstring volume = L"\\\\?\\Volume{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}";
    // The prefix goes only where the rest is a usable path by itself: before a drive, or as UNC,
    // where \\?\UNC\server\share turns into \\server\share. Volume and GLOBALROOT paths have no
    // meaning without it and keep it, as does \\?\C, which has no colon to make it a drive.
    const Case cases[] = {
        {L"\\\\?\\" + missing + L"\\app.exe", missing + L"\\app.exe"},
        {L"\\\\?\\UNC\\server\\share\\dir\\app.exe", L"\\\\server\\share\\dir\\app.exe"},
        {volume + L"\\dir\\app.exe", volume + L"\\dir\\app.exe"},
        {L"\\\\?\\GLOBALROOT\\Device\\X\\app.exe", L"\\\\?\\GLOBALROOT\\Device\\X\\app.exe"},
        {L"\\\\?\\C", L"\\\\?\\C"},
        {missing + L"\\app.exe", missing + L"\\app.exe"},
        // The prefix goes first, then the directory part is shortened.
        {L"\\\\?\\" + names.directory + L"\\Other Leaf.exe",
         names.short_directory + L"\\Other Leaf.exe"},
    };
    for (const Case& c : cases) {
        FinalPathOverride override(FinalPath::fake, c.final_path);
        // names.file only has to be a file that opens. The result comes from the faked final path,
        // so the input's own text does not show in it.
        EXPECT_EQ(canonical(names.file), c.expected) << narrow(c.final_path);
    }
}

TEST(CanonicalizePath, WithoutFinalPathThePrefixOfTheGivenPathStillGoes) {
    LongNames names;
    for (const FinalPath mode : {FinalPath::missing, FinalPath::failing}) {
        FinalPathOverride override(mode);
        EXPECT_EQ(canonical(L"\\\\?\\" + names.file),
                  names.short_directory + L"\\A Long Leaf Name.txt");
    }
}

TEST(CanonicalizePath, FileThatCannotBeOpenedKeepsItsPrefix) {
    LongNames names;
    // Nothing can be opened here, so no final path is asked for and the prefix stays. Shortening
    // still takes place: the second expectation has the prefix followed by the short form of the
    // existing directory.
    const std::wstring missing = std::wstring(L"\\\\?\\") + missing_directory + L"\\app.exe";
    EXPECT_EQ(canonical(missing), missing);
    EXPECT_EQ(canonical(L"\\\\?\\" + names.directory + L"\\missing.exe"),
              L"\\\\?\\" + system_short_form(names.directory) + L"\\missing.exe");
}

TEST(ShortenDirectoryPart, Cases) {
    LongNames names;
    struct Case {
        std::wstring path;
        std::wstring expected;
    };
    const std::wstring missing = missing_directory;
    // The directory part ends at the last backslash. With a trailing backslash the whole name is
    // directory and gets shortened; without it the same name is the leaf and stays long, and only
    // the scratch path before it is shortened.
    const Case cases[] = {
        {names.directory + L"\\A Long Leaf Name That Need Not Exist.txt",
         names.short_directory + L"\\A Long Leaf Name That Need Not Exist.txt"},
        {names.directory + L"\\", names.short_directory + L"\\"},
        {names.directory, system_short_form(names.scratch.path()) + L"\\Some Long Directory Name"},
        // No short form: the text comes back exactly as given, odd spellings included.
        {missing + L"\\Long Leaf Name.txt", missing + L"\\Long Leaf Name.txt"},
        {L"c:\\no such\\\\Dir.\\x", L"c:\\no such\\\\Dir.\\x"},
        {L"No Such Name Here", L"No Such Name Here"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortened(c.path), c.expected) << narrow(c.path);
    }
}

TEST(ShortenDirectoryPart, PathWithoutBackslashIsShortenedWhole) {
    LongNames names;
    wchar_t previous[MAX_PATH * 4];
    GetCurrentDirectoryW(MAX_PATH * 4, previous);
    // A name without a backslash is resolved against the current directory, which therefore has to
    // be the one that holds the long name.
    ASSERT_TRUE(SetCurrentDirectoryW(names.scratch.path().c_str()));
    const std::wstring result = shortened(L"Some Long Directory Name");
    // The current directory belongs to the whole process and would carry over into later tests. It
    // is also put back before names goes out of scope, because Windows does not remove a directory
    // that is a process's current one.
    SetCurrentDirectoryW(previous);
    const std::wstring short_directory = names.short_directory;
    // A relative name gives a relative short form, so only the last component of the full short
    // path is expected.
    EXPECT_EQ(result, short_directory.substr(short_directory.find_last_of(L'\\') + 1));
}

namespace {

// The second GetShortPathNameW call either fails or reports that the short form grew.
bool short_form_grows = false;
// Counts for the whole process and is never reset, so the real answer is given just once per
// process.
int short_path_calls = 0;
ImportHook* short_path_hook = nullptr;

DWORD WINAPI changing_get_short_path_name(LPCWSTR path, LPWSTR buffer, DWORD size) {
    if (++short_path_calls == 1) {
        return short_path_hook->original<decltype(&GetShortPathNameW)>()(path, buffer, size);
    }
    // A return value above size means that the buffer is too small, and 0 means failure. Either
    // contradicts the real answer the first call got.
    return short_form_grows ? size + 1 : 0;
}

} // namespace

SCENARIO(directory_changes_between_short_path_calls) {
    short_form_grows = std::wcscmp(scenario_argument(0), L"grows") == 0;
    wchar_t own[MAX_PATH * 4];
    // GetModuleFileNameW fills own while the arguments are evaluated, before the string
    // constructor copies from it. The running executable surely exists, so the first, real query
    // has a path to work on.
    const std::wstring path(own, GetModuleFileNameW(nullptr, own, MAX_PATH * 4));
    ImportHook hook("kernel32.dll", "GetShortPathNameW",
                    reinterpret_cast<void*>(&changing_get_short_path_name));
    short_path_hook = &hook;
    const std::wstring result = shortened(path);
    // The path differs from one checkout to the next, so a fixed word is printed for an unchanged
    // result.
    std::printf("%s\n", result == path ? "unchanged" : narrow(result).c_str());
    return 0;
}

TEST(ShortenDirectoryPart, DirectoryChangingBetweenTheTwoQueries) {
    const ProcessResult failing =
        run_scenario("directory_changes_between_short_path_calls", {}, L"fails");
    EXPECT_EQ(failing.exit_code, 0u);
    EXPECT_EQ(failing.standard_output, "unchanged\r\n");
    const ProcessResult growing =
        run_scenario("directory_changes_between_short_path_calls", {}, L"grows");
    EXPECT_EQ(growing.exit_code, 0u);
    EXPECT_EQ(growing.standard_output, "<capacity>\r\n");
}

// A final path of length units in a buffer of capacity units. The directory does not exist,
// so an accepted path comes back unchanged.
TEST(CanonicalizePath, FinalPathMayFillTheCapacityButNotExceedIt) {
    // Any file that opens will do, as long as its own path fits the smallest capacity: this
    // executable's path depends on where the tree was checked out.
    wchar_t system_file[MAX_PATH];
    GetModuleFileNameW(GetModuleHandleW(L"kernel32.dll"), system_file, MAX_PATH);
    // The length excludes the terminator, so capacity - 1 is the longest accepted: 63 units and
    // the terminator fill 64, while 64 units would need 65.
    const struct {
        std::size_t capacity;
        std::size_t length;
        LaunchErrorKind kind;
    } cases[] = {
        {4097, 4096, LaunchErrorKind::none}, {4097, 4097, LaunchErrorKind::capacity},
        {2048, 2047, LaunchErrorKind::none}, {2048, 2048, LaunchErrorKind::capacity},
        {64, 63, LaunchErrorKind::none},     {64, 64, LaunchErrorKind::capacity},
    };
    for (const auto& c : cases) {
        std::wstring text = std::wstring(missing_directory) + L"\\";
        // Pads the leaf with 'a' to the exact length. The directory and its backslash take 30
        // units, so a length of 63 adds 33; a length below 30 would cut into the directory.
        text.resize(c.length, L'a');
        FinalPathOverride override(FinalPath::fake, text);
        std::vector<wchar_t> buffer(c.capacity, L'\0');
        std::wmemcpy(buffer.data(), system_file, std::wcslen(system_file) + 1);
        const LaunchError error = canonicalize_path(buffer.data(), c.capacity);
        EXPECT_EQ(error.kind, c.kind) << c.capacity << " " << c.length;
        if (!error) {
            EXPECT_EQ(std::wstring(buffer.data()), text) << c.capacity << " " << c.length;
        }
    }
}

TEST(CanonicalizePath, PathWithoutTerminatorWithinTheCapacityIsACapacityError) {
    // All 16 units are filled and none is zero, so the missing end has to be noticed within the
    // capacity.
    wchar_t path[16];
    std::wmemset(path, L'a', 16);
    EXPECT_EQ(canonicalize_path(path, 16).kind, LaunchErrorKind::capacity);
}

namespace {

int module_file_name_calls = 0;
int create_file_calls = 0;
ImportHook* module_file_name_hook = nullptr;
ImportHook* create_file_hook = nullptr;

DWORD WINAPI counting_get_module_file_name(HMODULE module, LPWSTR buffer, DWORD size) {
    ++module_file_name_calls;
    return module_file_name_hook->original<decltype(&GetModuleFileNameW)>()(module, buffer, size);
}

HANDLE WINAPI counting_create_file(LPCWSTR name, DWORD access, DWORD share,
                                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                   HANDLE model) {
    ++create_file_calls;
    return create_file_hook->original<decltype(&CreateFileW)>()(name, access, share, security,
                                                                disposition, flags, model);
}

} // namespace

// Prints both forms and the system calls each of two rounds made.
SCENARIO(executable_path_twice) {
    ImportHook module_hook("kernel32.dll", "GetModuleFileNameW",
                           reinterpret_cast<void*>(&counting_get_module_file_name));
    ImportHook file_hook("kernel32.dll", "CreateFileW",
                         reinterpret_cast<void*>(&counting_create_file));
    // The counting functions call the originals through these pointers, so both are set before the
    // first get_executable_path call.
    module_file_name_hook = &module_hook;
    create_file_hook = &file_hook;
    const wchar_t* raw = nullptr;
    const wchar_t* resolved = nullptr;
    if (get_executable_path(false, raw) || get_executable_path(true, resolved)) {
        return 1;
    }
    std::printf("first %d %d\n", module_file_name_calls, create_file_calls);
    // Cleared between the rounds, so that the second line shows only what the repeated calls cost.
    module_file_name_calls = 0;
    create_file_calls = 0;
    const wchar_t* raw_again = nullptr;
    const wchar_t* resolved_again = nullptr;
    if (get_executable_path(false, raw_again) || get_executable_path(true, resolved_again)) {
        return 1;
    }
    // Compares addresses, not text: equal pointers show that the second round returned the stored
    // strings and that pointers from the first round still refer to them.
    const bool same = raw_again == raw && resolved_again == resolved;
    std::printf("second %d %d %s\n", module_file_name_calls, create_file_calls,
                same ? "same" : "moved");
    std::printf("%s\n%s\n", narrow(raw).c_str(), narrow(resolved).c_str());
    return 0;
}

TEST(GetExecutablePath, ComputesEachFormOnceAndKeepsIt) {
    const ProcessResult result = run_scenario("executable_path_twice");
    ASSERT_EQ(result.exit_code, 0u) << result.standard_error;

    wchar_t own[MAX_PATH * 4];
    // Rebuilds the expected forms without the tested code. The second substr starts at the
    // backslash and keeps it: C:\out dir\tests.exe splits into C:\out dir, which is shortened, and
    // \tests.exe, which is not.
    const std::wstring raw(own, GetModuleFileNameW(nullptr, own, MAX_PATH * 4));
    const std::size_t backslash = raw.find_last_of(L'\\');
    const std::wstring resolved =
        system_short_form(raw.substr(0, backslash)) + raw.substr(backslash);
    // The first round makes two module name queries and one file open over both forms; the second
    // makes neither.
    EXPECT_EQ(result.standard_output, "first 2 1\r\nsecond 0 0 same\r\n" + narrow(raw) + "\r\n" +
                                          narrow(resolved) + "\r\n");
}
