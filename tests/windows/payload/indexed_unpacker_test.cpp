#include "payload/indexed_unpacker.h"

#include "common/launcher_state.h"
#include "payload/payload_reader.h"
#include "tests/tool/fixture_contents.h"
#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <string>

extern "C" const unsigned char fixture_long_name[];
extern "C" const std::uint64_t fixture_long_name_size;
extern "C" const unsigned char fixture_five[];
extern "C" const std::uint64_t fixture_five_size;

namespace {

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
    std::wcscpy(launcher_state.target_dir, run.c_str());
    payload_reader.payload_start = fixture_long_name;
    payload_reader.payload_length = fixture_long_name_size;
    PayloadIndex index;
    if (!open_payload_index(index)) {
        return 40;
    }
    unpack_indexed_payload(index);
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
    std::wcscpy(launcher_state.target_dir, (std::wstring(scenario_argument(0)) + L"\\run").c_str());
    payload_reader.payload_start = fixture_five;
    payload_reader.payload_length = fixture_five_size;
    ImportHook hook("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&late_create_file));
    original_create_file = hook.original<CreateFileFunction>();
    PayloadIndex index;
    if (!open_payload_index(index)) {
        return 40;
    }
    unpack_indexed_payload(index);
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

} // namespace
