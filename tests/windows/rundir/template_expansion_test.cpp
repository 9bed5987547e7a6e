/*
 * Tests how a target template with placeholders in braces turns into a path, which names fit a
 * template's last folder name, and which error comes back when an expansion stops. Most tables go
 * through expand, which runs expand_template_path in this process against a guarded buffer and
 * keeps the partial output. Cases that depend on argv[0], on TMP or on a process ending early
 * start this same executable again with a scenario, which prints its result to standard output for
 * the test to compare. The run identity lives in BRUVIK_ONEFILE_* environment variables of the
 * whole process, so a test that depends on it sets it before expanding.
 */
#include "rundir/template_expansion.h"

#include "platform/environment.h"
#include "rundir/target_template.h"
#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

namespace {

const wchar_t target_template[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

// Outcome of one in-process expansion. The text is filled in on failure too, because the tables
// also check how far the output got before the expansion stopped.
struct Expansion {
    bool expanded = false;
    LaunchErrorKind kind = LaunchErrorKind::none;
    std::wstring text;
};

// Expands into a buffer one unit larger than capacity, whose last unit must stay untouched.
Expansion expand(const std::wstring& template_text, std::size_t capacity = 4096) {
    // The filler is not zero, so an output without a terminator shows up as a length equal to the
    // capacity instead of ending by luck at a zero. The additional unit at index capacity is the
    // guard checked below.
    std::vector<wchar_t> buffer(capacity + 1, static_cast<wchar_t>(0xAAAA));
    Expansion result;
    // The callee is told the capacity without the guard unit, so writing to that unit is an
    // overrun.
    const LaunchError error = expand_template_path(buffer.data(), template_text.c_str(), capacity);
    result.expanded = !error;
    result.kind = error.kind;
    // The report names the template that was given, not one expanded inside it.
    if (error.kind == LaunchErrorKind::template_unexpandable) {
        EXPECT_STREQ(error.subject, template_text.c_str());
    }
    EXPECT_EQ(buffer[capacity], static_cast<wchar_t>(0xAAAA)) << "wrote past the capacity";
    // The search is bounded by the capacity, so it returns the capacity when there is no
    // terminator and does not run into the guard.
    const std::size_t length = wcsnlen(buffer.data(), capacity);
    EXPECT_LT(length, capacity) << "output not terminated";
    // Taken whether or not the expansion succeeded: ab{}cd fails, and its row expects the ab that
    // was written before the braces.
    result.text.assign(buffer.data(), length);
    return result;
}

std::wstring without_trailing_backslashes(std::wstring text) {
    while (!text.empty() && text.back() == L'\\') {
        text.pop_back();
    }
    return text;
}

// The system's own answer, with its trailing backslash still on. The returned length does not
// count the terminator, so it is the length of the string.
std::wstring temp_path() {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, path);
    return std::wstring(path, length);
}

std::wstring folder_path(int folder) {
    wchar_t path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    return path;
}

// The path of the running test executable. It is asked of the system and not taken from argv[0],
// which the tests replace with made-up names.
std::wstring own_path() {
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return std::wstring(path, length);
}

// The run identity of the example run: PID 4660, TIME_US 042000, RANDOM IQHFT9HQGrI.
void set_example_identity() {
    // These values stay in the process environment after the test that set them, so a test must
    // not rely on finding the identity unset.
    set_environment_value("BRUVIK_ONEFILE_PARENT", L"4660");
    set_environment_value("BRUVIK_ONEFILE_TIME_US", L"042000");
    set_environment_value("BRUVIK_ONEFILE_RANDOM", L"IQHFT9HQGrI");
    // This is the value that {TIME} expands to, while {TIME_US} has a variable of its own; the
    // mixed-case row of the Cases table checks both.
    set_environment_value("BRUVIK_ONEFILE_START", L"133000000000000000");
}

// Covers all four variables that set_example_identity writes, so that a test of a fresh identity
// does not pick up the example values.
void clear_identity() {
    for (const char* name : {"BRUVIK_ONEFILE_PARENT", "BRUVIK_ONEFILE_TIME_US",
                             "BRUVIK_ONEFILE_RANDOM", "BRUVIK_ONEFILE_START"}) {
        set_environment_value(name, nullptr);
    }
}

std::wstring environment_text(const char* name) {
    const UniqueWideString value = get_environment_value(name);
    return value ? value.get() : L"<none>";
}

// Keeps empty parts and returns at least one part, even for an empty text. The output
// 1|77|77|absent gives four parts, and a value that came out empty still holds its position.
std::vector<std::wstring> split(const std::wstring& text, wchar_t separator) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::wstring::npos;
         start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Writes "1|text" or "0|text" for the expansion of a template, as UTF-8, or "capacity" for a
// value without room.
void print_expansion(const wchar_t* template_text, std::size_t capacity) {
    // The vector starts zeroed, so the buffer prints as an empty text even if an expansion fails
    // before writing anything.
    std::vector<wchar_t> buffer(capacity);
    const LaunchError error = expand_template_path(buffer.data(), template_text, capacity);
    // Handled apart from the other errors: only this word is printed, with no partial text. Other
    // failures print 0 and what was written up to that point.
    if (error.kind == LaunchErrorKind::capacity) {
        std::printf("capacity");
        return;
    }
    std::printf("%d|%s", error ? 0 : 1, narrow(buffer.data()).c_str());
}

// The output is the raw line of print_expansion, still with its 1| or 0| in front, or the word
// capacity.
struct ChildExpansion {
    DWORD exit_code = 0;
    std::wstring output;
};

// Expands the template in a fresh process started with argv[0] and the environment changes.
ChildExpansion expand_in_child(const std::wstring& template_text, const std::wstring& argv0,
                               const ProcessOptions& options = {},
                               const std::wstring& capacity = L"4096") {
    // The executable is named separately from the command line, so argv0 can be any text and need
    // not exist as a file. It is not quoted, so it must not contain spaces. The template is
    // quoted, so it must not end in a backslash, which would escape the closing quote.
    const ProcessResult result = run_process(
        own_path(), argv0 + L" --scenario print_expansion \"" + template_text + L"\" " + capacity,
        options);
    EXPECT_EQ(result.standard_error, "");
    return {result.exit_code, widen(result.standard_output)};
}

} // namespace

// Arguments: the template, and the capacity when it is not 4096.
SCENARIO(print_expansion) {
    const std::size_t capacity =
        scenario_argument_count() > 1 ? std::wcstoul(scenario_argument(1), nullptr, 10) : 4096;
    print_expansion(scenario_argument(0), capacity);
    return 0;
}

// Also prints this process's id and whether BRUVIK_ONEFILE_PARENT exists afterwards.
SCENARIO(print_pid_and_parent) {
    // The expansion must come before the variable is read: the last field tells whether expanding
    // {PID} left the variable behind.
    print_expansion(L"{PID}", 4096);
    std::printf("|%lu|%s", GetCurrentProcessId(),
                get_environment_value("BRUVIK_ONEFILE_PARENT") ? "set" : "absent");
    return 0;
}

// Prints the temporary directory as the system reports it, then the expansion.
SCENARIO(print_temp_and_expansion) {
    // Zeroed so that the first field prints as empty when the system call writes no path, as the
    // row with the overlong directory expects.
    wchar_t path[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, path);
    std::printf("%s|", narrow(path).c_str());
    print_expansion(scenario_argument(0), 4096);
    return 0;
}

SCENARIO(program_without_first_argument) {
    // An argument vector with only its terminating null, so argv[0] is null. It is static because
    // __wargv goes on pointing to it after this function. Replacing the vector affects the whole
    // process, which is why this runs as a scenario in a child.
    static wchar_t* empty_vector[] = {nullptr};
    __wargv = empty_vector;
    print_expansion(L"{PROGRAM}", 4096);
    return 0;
}

// Besides plain values, the rows fix the parsing rules. Placeholder names ignore case. An unknown
// or empty name fails and leaves the text before it. A brace that is never closed drops the rest
// but counts as success, so abc{TEMP gives abc. A second opening brace starts the name afresh, so
// {AB{PID} gives 4660 and a{b{c}d fails at {c} with a as its text. A closing brace alone is
// literal.
TEST(TemplateExpansion, Cases) {
    set_example_identity();
    const std::wstring temp = without_trailing_backslashes(temp_path());
    const std::wstring home = without_trailing_backslashes(folder_path(CSIDL_PROFILE));
    const std::wstring cache = without_trailing_backslashes(folder_path(CSIDL_LOCAL_APPDATA));
    // The expected texts are built from this value, so an empty one would let a {TEMP} that
    // expands to nothing pass.
    ASSERT_FALSE(temp.empty());
    const struct {
        std::wstring template_text;
        bool expanded;
        std::wstring text;
    } cases[] = {
        {L"", true, L""},
        {L"C:\\plain text\\", true, L"C:\\plain text\\"},
        {target_template, true, temp + L"\\onefile_4660_042000_IQHFT9HQGrI"},
        {L"{TEMP}", true, temp},
        {L"{temp}", true, temp},
        {L"{Temp}", true, temp},
        {L"<{pid}|{Random}|{time_us}|{tImE}>", true,
         L"<4660|IQHFT9HQGrI|042000|133000000000000000>"},
        {L"{HOME}", true, home},
        {L"{CACHE_DIR}", true, cache},
        {L"{COMPANY}|{PRODUCT}|{VERSION}|{FILE_VERSION}|{PRODUCT_VERSION}", true,
         L"Test Company|Test Product|1.2.3.4|1.2.3.4|1.2.3.4"},
        {L"{PROGRAM}", true, __wargv[0]},
        // Only backslashes at the very end of the output go; literal text after stays.
        {L"x\\\\{HOME}\\\\", true, L"x\\\\" + home + L"\\\\"},
        {L"{}", false, L""},
        {L"ab{}cd", false, L"ab"},
        {L"x{FOO}y", false, L"x"},
        {L"x{TEMPX}", false, L"x"},
        {L"x{ TEMP}", false, L"x"},
        {L"x{" + std::wstring(1100, L'T') + L"}", false, L"x"},
        {L"abc{TEMP", true, L"abc"},
        {L"abc{", true, L"abc"},
        {L"{AB{PID}", true, L"4660"},
        {L"a{b{c}d", false, L"a"},
        {L"a}b", true, L"a}b"},
    };
    for (const auto& c : cases) {
        const Expansion result = expand(c.template_text);
        EXPECT_EQ(result.expanded, c.expanded) << narrow(c.template_text);
        EXPECT_EQ(result.kind,
                  c.expanded ? LaunchErrorKind::none : LaunchErrorKind::template_unexpandable)
            << narrow(c.template_text);
        EXPECT_EQ(result.text, c.text) << narrow(c.template_text);
    }
}

// Capacity C holds C - 1 units. TEMP is written by the system into the room left, and each
// trimmed backslash gives a unit of room back.
// A template's last folder name is the form of the directories it makes; the build-time names
// count as they are, versions and payload identities of any build.
TEST(TemplateExpansion, NameFormOfTheLastFolderName) {
    const wchar_t* custom = L"{PRODUCT}-{PID}-{RANDOM}";
    const wchar_t* cache = L"{VERSION}_{PAYLOAD_ID}";
    // Product names must match exactly, including case, while a version may be any four numbers
    // and a payload identity any 32 lower-case hex digits. {PID} needs at least one digit,
    // {TIME_US} exactly six and {RANDOM} eleven characters. With the form r{PID}1, the name r4661
    // matches only if the process id gives its last digit back to the literal 1, leaving 466; r1
    // has no digit left for the id and does not match. A form with {HOME} matches nothing here.
    const struct {
        const wchar_t* form;
        const wchar_t* name;
        bool matches;
    } cases[] = {
        {custom, L"Test Product-4660-IQHFT9HQGrI", true},
        {custom, L"Test Product-4660-IQHFT9HQGr", false},
        {custom, L"test product-4660-IQHFT9HQGrI", false},
        {custom, L"Other-4660-IQHFT9HQGrI", false},
        {custom, L"Test Product--IQHFT9HQGrI", false},
        {L"r{PID}1", L"r4661", true},
        {L"r{PID}1", L"r1", false},
        {L"t_{TIME_US}_{TIME}", L"t_000007_133790000000000000", true},
        {L"t_{TIME_US}_{TIME}", L"t_00007_133790000000000000", false},
        {cache, L"1.2.3.4_0123456789abcdef0123456789abcdef", true},
        {cache, L"65535.0.12.7_0123456789abcdef0123456789abcdef", true},
        {cache, L"1.2.3_0123456789abcdef0123456789abcdef", false},
        {cache, L"1.2.3.4_0123456789ABCDEF0123456789abcdef", false},
        {cache, L"1.2.3.4_0123456789abcdef0123456789abcde", false},
        {cache, L"1.2.3.4_0123456789abcdef0123456789abcdef.x", false},
        {L"{HOME}x", L"x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches_name_form(c.name, c.form), c.matches) << narrow(c.name);
    }
    EXPECT_STREQ(template_last_name(L"{TEMP}\\a\\b_{PID}"), L"b_{PID}");
    // A template counts as per-run when it holds a value that differs between runs, such as {time}
    // in any case. {CACHE_DIR}, {VERSION} and {PAYLOAD_ID} do not make it so.
    EXPECT_TRUE(is_per_run_template(default_target_template));
    EXPECT_TRUE(is_per_run_template(L"{TEMP}\\x{time}"));
    EXPECT_FALSE(is_per_run_template(L"{CACHE_DIR}\\x\\{VERSION}_{PAYLOAD_ID}"));
}

TEST(TemplateExpansion, CapacityBoundary) {
    set_example_identity();
    const std::wstring raw_temp = temp_path();
    // The rows below rely on this backslash: trimming it is what frees room for one more unit.
    ASSERT_EQ(raw_temp.back(), L'\\');
    const std::wstring temp = without_trailing_backslashes(raw_temp);
    const std::size_t temp_room = raw_temp.size() + 1;
    // A {TEMP} without enough room gives nothing and still succeeds. In the last row abc and two
    // backslashes take 5 of the 6 units, so {TEMP} adds nothing, and the trim after it then
    // removes both backslashes and leaves abc. {RANDOM} has 11 units and needs 12 with the
    // terminator.
    const struct {
        std::wstring template_text;
        std::size_t capacity;
        bool expanded;
        std::wstring text;
    } cases[] = {
        {L"abcd", 5, true, L"abcd"},
        {L"abcde", 5, false, L"abcd"},
        {L"{RANDOM}", 12, true, L"IQHFT9HQGrI"},
        {L"x{RANDOM}", 13, true, L"xIQHFT9HQGrI"},
        {L"", 1, true, L""},
        {L"a", 1, false, L""},
        {L"{TEMP}", 1, true, L""},
        {L"{TEMP}", temp_room, true, temp},
        {L"{TEMP}x", temp_room, true, temp + L"x"},
        {L"{TEMP}xy", temp_room, false, temp + L"x"},
        {L"{TEMP}", temp_room - 1, true, L""},
        {L"abc\\\\{TEMP}", 6, true, L"abc"},
    };
    for (const auto& c : cases) {
        const Expansion result = expand(c.template_text, c.capacity);
        EXPECT_EQ(result.expanded, c.expanded) << narrow(c.template_text) << " " << c.capacity;
        // Literal text that does not fit is reported like an unknown placeholder, not as a
        // capacity error; that kind belongs to values, as the next test shows.
        EXPECT_EQ(result.kind,
                  c.expanded ? LaunchErrorKind::none : LaunchErrorKind::template_unexpandable)
            << narrow(c.template_text);
        EXPECT_EQ(result.text, c.text) << narrow(c.template_text) << " " << c.capacity;
    }
}

// What the launcher cannot expand, against literal text that merely runs out of room.
TEST(TemplateExpansion, ValueWithoutRoomOrMalformedPidIsReturned) {
    // In the first row x leaves 11 units, one too few for the 11 characters of {RANDOM} and a
    // terminator. A parent id must consist of decimal digits alone and fit in 32 bits: 4294967296
    // is one above the largest. The sign and the leading space have rows because wcstoul would
    // accept them.
    const struct {
        const wchar_t* parent;
        std::wstring template_text;
        std::size_t capacity;
        LaunchErrorKind kind;
    } cases[] = {
        {L"4660", L"x{RANDOM}", 12, LaunchErrorKind::capacity},
        {L"4660", L"{TIME_US}", 1, LaunchErrorKind::capacity},
        {L"4660", L"{PROGRAM}", 1, LaunchErrorKind::capacity},
        {L"12a", L"{PID}", 4096, LaunchErrorKind::run_identity_malformed},
        {L"-1", L"x{PID}", 4096, LaunchErrorKind::run_identity_malformed},
        {L"+12", L"x{PID}", 4096, LaunchErrorKind::run_identity_malformed},
        {L" 12", L"x{PID}", 4096, LaunchErrorKind::run_identity_malformed},
        {L"4294967296", L"x{PID}", 4096, LaunchErrorKind::run_identity_malformed},
    };
    for (const auto& c : cases) {
        // The full identity is set first and the row's parent value after it; the other way round
        // the row's value would be overwritten with 4660.
        set_example_identity();
        set_environment_value("BRUVIK_ONEFILE_PARENT", c.parent);
        const Expansion result = expand(c.template_text, c.capacity);
        EXPECT_EQ(result.kind, c.kind) << narrow(c.template_text) << " " << c.capacity;
    }
    // Puts a well-formed parent id back, since the last row's value would otherwise stay in the
    // environment for the tests that follow.
    set_example_identity();
}

TEST(TemplateExpansion, ProgramWithoutFirstArgumentAbortsWithoutMessage) {
    const ProcessResult result = run_scenario("program_without_first_argument");
    // The exit code that abort gives in the Microsoft C runtime. The scenario itself returns 0, so
    // 3 shows that the expansion did not come back.
    EXPECT_EQ(result.exit_code, 3u);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "");
}

TEST(TemplateExpansion, ProgramIsArgvZeroAsGiven) {
    // {PROGRAM_BASE} drops a final .exe in any case, so .exe alone becomes empty and exe stays.
    // {PROGRAM_DIR} cuts at the last backslash and drops it, so C:\tool.exe gives C: and \tool.exe
    // gives an empty text; a value without a backslash stays whole.
    const struct {
        const wchar_t* argv0;
        const wchar_t* base;
        const wchar_t* dir;
    } cases[] = {
        {L"app", L"app", L"app"},
        {L"C:\\App\\Tool.Exe", L"C:\\App\\Tool", L"C:\\App"},
        {L".exe", L"", L".exe"},
        {L"exe", L"exe", L"exe"},
        {L"C:\\tool.exe", L"C:\\tool", L"C:"},
        {L"\\tool.exe", L"\\tool", L""},
        {L"rel\\sub\\TOOL.EXE", L"rel\\sub\\TOOL", L"rel\\sub"},
    };
    for (const auto& c : cases) {
        // The directory cut looks at the value only, not at the text before it.
        const ChildExpansion result =
            expand_in_child(L"{PROGRAM}|{PROGRAM_BASE}|{PROGRAM_DIR}|a\\{PROGRAM_DIR}", c.argv0);
        EXPECT_EQ(result.exit_code, 0u) << narrow(c.argv0);
        // For app the last field must be a\app: a cut that searched the whole output would find
        // the backslash after a and lose the value.
        EXPECT_EQ(result.output,
                  std::wstring(L"1|") + c.argv0 + L"|" + c.base + L"|" + c.dir + L"|a\\" + c.dir)
            << narrow(c.argv0);
    }
}

// The nested expansion gets the room that is left, so its value finds none there.
TEST(TemplateExpansion, ProgramValueIsSubjectToTheRoomRule) {
    // The full argv[0] must fit before it is cut. abcdefgh.exe has 12 units and needs 13 with its
    // terminator, so {PROGRAM_BASE} fails at 12 although its result has only 8 units. A leading x
    // raises the need to 14. The exit code is 0 in each row because the child reports the failure
    // as text.
    const struct {
        const wchar_t* template_text;
        const wchar_t* capacity;
        DWORD exit_code;
        const wchar_t* output;
    } cases[] = {
        {L"{PROGRAM_BASE}", L"13", 0, L"1|abcdefgh"},
        {L"{PROGRAM_BASE}", L"12", 0, L"capacity"},
        {L"x{PROGRAM_DIR}", L"14", 0, L"1|xabcdefgh.exe"},
        {L"x{PROGRAM_DIR}", L"13", 0, L"capacity"},
    };
    for (const auto& c : cases) {
        const ChildExpansion result =
            expand_in_child(c.template_text, L"abcdefgh.exe", {}, c.capacity);
        EXPECT_EQ(result.exit_code, c.exit_code)
            << narrow(c.template_text) << " " << narrow(c.capacity);
        EXPECT_EQ(result.output, c.output) << narrow(c.template_text) << " " << narrow(c.capacity);
    }
}

// The system reads TMP, then TEMP, then USERPROFILE; this sets them in a child process.
TEST(TemplateExpansion, TrimsBackslashesAfterTemp) {
    // 303 units, above the 260 of MAX_PATH.
    const std::wstring long_directory = L"C:\\" + std::wstring(300, L'd');
    const struct {
        std::wstring tmp;
        const wchar_t* template_text;
        const wchar_t* reported;
        std::wstring expanded;
    } cases[] = {
        {L"C:\\t\\", L"{TEMP}\\x", L"C:\\t\\", L"1|C:\\t\\x"},
        {L"C:\\", L"{TEMP}\\x", L"C:\\", L"1|C:\\x"},
        // A backslash-only TEMP also takes the backslashes that ended the text before it.
        {L"\\\\", L"a\\\\{TEMP}|", L"\\\\", L"1|a|"},
        // The system fails for a directory over MAX_PATH units; TEMP is read in full all the same.
        {long_directory, L"a\\\\{TEMP}|", L"", L"1|a\\\\" + long_directory + L"|"},
    };
    for (const auto& c : cases) {
        ProcessOptions options;
        // TMP is the first variable the system looks at, so setting it alone decides the
        // directory, whatever TEMP holds.
        options.environment = {{L"TMP", c.tmp}};
        const ProcessResult result = run_scenario("print_temp_and_expansion", options,
                                                  std::wstring(L"\"") + c.template_text + L"\"");
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(widen(result.standard_output), std::wstring(c.reported) + L"|" + c.expanded)
            << narrow(c.tmp);
    }
}

namespace {

// The folder number of the latest call to fake_folder_path, or -1 when there has been none since
// the test reset it.
int hooked_folder = -1;
// What fake_folder_path hands out; null makes it fail.
const wchar_t* hooked_folder_path = nullptr;

HRESULT WINAPI fake_folder_path(HWND window, int folder, HANDLE token, DWORD flags, wchar_t* path) {
    // Recorded before the arguments are checked, so the test can still tell which folder was asked
    // for when the call is refused.
    hooked_folder = folder;
    // Any other way of calling fails the expansion, and so the row that expects a path.
    if (window != nullptr || token != nullptr || flags != SHGFP_TYPE_CURRENT) {
        return E_INVALIDARG;
    }
    if (hooked_folder_path == nullptr) {
        return E_FAIL;
    }
    std::wcscpy(path, hooked_folder_path);
    return S_OK;
}

// The expansion looks SHGetFolderPathW up at its first use; the lookup is redirected here.
ImportHook* get_proc_address_hook = nullptr;

FARPROC WINAPI fake_get_proc_address(HMODULE module, const char* name) {
    // GetProcAddress also accepts an ordinal in place of a name, as a pointer value of at most
    // 0xFFFF. That must be ruled out before strcmp, which would read from it as an address.
    if (reinterpret_cast<std::uintptr_t>(name) > 0xFFFF &&
        std::strcmp(name, "SHGetFolderPathW") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&fake_folder_path));
    }
    // Other lookups get their real answer through the hook, so get_proc_address_hook must be set
    // before anything is expanded.
    return get_proc_address_hook->original<decltype(&GetProcAddress)>()(module, name);
}

} // namespace

TEST(TemplateExpansion, HomeAndCacheDirAreTrimmedAndMayFail) {
    ImportHook hook("kernel32.dll", "GetProcAddress",
                    reinterpret_cast<void*>(&fake_get_proc_address));
    get_proc_address_hook = &hook;
    // A path of one backslash, or an empty one, adds nothing, and the trim then also takes the
    // backslash that ended the text before it: x\{HOME} gives x. A null path stands for a failed
    // lookup, which stops the expansion after ab.
    const struct {
        const wchar_t* template_text;
        const wchar_t* path;
        int folder;
        bool expanded;
        const wchar_t* text;
    } cases[] = {
        {L"{HOME}", L"C:\\", CSIDL_PROFILE, true, L"C:"},
        {L"{HOME}\\x", L"C:\\Users\\u\\\\", CSIDL_PROFILE, true, L"C:\\Users\\u\\x"},
        {L"x\\{HOME}", L"\\", CSIDL_PROFILE, true, L"x"},
        {L"ab{HOME}cd", nullptr, CSIDL_PROFILE, false, L"ab"},
        {L"{CACHE_DIR}", L"C:\\Local\\", CSIDL_LOCAL_APPDATA, true, L"C:\\Local"},
        {L"x\\{CACHE_DIR}", L"", CSIDL_LOCAL_APPDATA, true, L"x"},
        {L"ab{CACHE_DIR}cd", nullptr, CSIDL_LOCAL_APPDATA, false, L"ab"},
    };
    for (const auto& c : cases) {
        // Reset for each row: neighbouring rows ask for the same folder, so a number left from the
        // row before would hide an expansion that never asked.
        hooked_folder = -1;
        hooked_folder_path = c.path;
        const Expansion result = expand(c.template_text);
        EXPECT_EQ(hooked_folder, c.folder) << narrow(c.template_text);
        EXPECT_EQ(result.expanded, c.expanded) << narrow(c.template_text);
        EXPECT_EQ(result.kind,
                  c.expanded ? LaunchErrorKind::none : LaunchErrorKind::template_unexpandable)
            << narrow(c.template_text);
        EXPECT_EQ(result.text, c.text) << narrow(c.template_text);
    }
}

TEST(TemplateExpansion, PidComesFromTheParentVariable) {
    // The variable's text is used as it is, so 0012 keeps its zeros. An empty variable counts like
    // an absent one: the child then takes its own process id and does not store it.
    const struct {
        std::optional<std::wstring> parent;
        const wchar_t* pid; // nullptr: the child's own process id
    } cases[] = {
        {L"0012", L"0012"},
        {L"4660", L"4660"},
        {std::nullopt, nullptr},
        {L"", nullptr},
    };
    for (const auto& c : cases) {
        ProcessOptions options;
        options.environment = {{L"BRUVIK_ONEFILE_PARENT", c.parent}};
        const ProcessResult result = run_scenario("print_pid_and_parent", options);
        EXPECT_EQ(result.exit_code, 0u);
        const std::vector<std::wstring> parts = split(widen(result.standard_output), L'|');
        // Stops the test here, because the checks below index the parts.
        ASSERT_EQ(parts.size(), 4u) << result.standard_output;
        EXPECT_EQ(parts[0], L"1");
        // parts[2] is the id the child read from the system, which the test cannot know
        // beforehand.
        EXPECT_EQ(parts[1], c.pid != nullptr ? c.pid : parts[2]);
        EXPECT_EQ(parts[3], c.pid != nullptr ? L"set" : L"absent");
    }
}

// The parent's first expansion and a child's, from the inherited environment, agree.
TEST(RunIdentity, ChildArrivesAtTheParentsDirectory) {
    // Start, microseconds and random text must be unset here, so that the first expansion has to
    // choose them itself. Only the parent id is then given.
    clear_identity();
    set_environment_value("BRUVIK_ONEFILE_PARENT", L"4660");
    const Expansion parent = expand(target_template);
    ASSERT_TRUE(parent.expanded);
    // Must follow the expansion above, which leaves the chosen values in the environment. The
    // child starts with that environment and can print the same path only if it reuses them.
    const ProcessResult child =
        run_scenario("print_expansion", {}, std::wstring(L"\"") + target_template + L"\"");
    EXPECT_EQ(child.exit_code, 0u);
    EXPECT_EQ(widen(child.standard_output), L"1|" + parent.text);
    // The template has {TIME_US} but no {TIME}, and the start value is expected to stay out of the
    // environment.
    EXPECT_EQ(environment_text("BRUVIK_ONEFILE_START"), L"<none>");
}
