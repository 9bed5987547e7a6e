// The console variant and the executable file that the build tool writes. Every launcher here is
// made by the build tool from the SDK's prebuilt launchers (no compiler on its PATH): e2e_app
// and e2e_not_a_library from the GUI launcher, e2e_console_app from the console launcher.

#include "platform/unique_handle.h"
#include "tests/windows/support/process.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <imagehlp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::wstring quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

// The run directory that the application reports: the folder of its library=... line.
std::wstring reported_directory(const std::string& output) {
    const std::size_t start = output.find("library=");
    if (start == std::string::npos) {
        return L"";
    }
    const std::size_t end = output.find_first_of("\r\n", start);
    const std::wstring library = widen(output.substr(start + 8, end - start - 8));
    return library.substr(0, library.find_last_of(L'\\'));
}

TEST(LauncherVariants, ConsoleVariantWritesToAPipeAndPassesTheExitCodeWhole) {
    const std::wstring program = launcher_path(L"e2e_console_app");
    std::wstring current;
    const ProcessResult result =
        run_launcher_process(program, quoted(program) + L" exit 0x80000005", {}, &current);
    EXPECT_EQ(result.exit_code, 0x80000005u) << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    const std::wstring directory = reported_directory(result.standard_output);
    ASSERT_FALSE(directory.empty()) << result.standard_output;
    EXPECT_NE(result.standard_output.find("cwd=" + narrow(current)), std::string::npos);
    EXPECT_FALSE(path_exists(directory));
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

SCENARIO(interrupt_console_variant) {
    const std::wstring ready = scenario_argument(0);
    const std::wstring program = launcher_path(L"e2e_console_app");
    std::wstring directory;
    bool unpacked = false;
    const int failed_step =
        interrupt_from_own_console(program, quoted(program) + L" ready " + quoted(ready), [&] {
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

TEST(LauncherVariants, CtrlCReachesTheConsoleVariantAndTheRunDirectoryGoes) {
    ScratchDirectory scratch;
    const std::wstring ready = scratch.path() + L"\\ready.txt";
    // The launcher inherits the scenario's current directory.
    const CanaryDirectory current;
    ProcessOptions options;
    options.current_directory = current.path();
    const ProcessResult result = run_scenario("interrupt_console_variant", options, quoted(ready));
    EXPECT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    EXPECT_TRUE(current.untouched());
}

WORD subsystem_of(const std::wstring& path) {
    const std::string file = read_file(path);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(file.data() + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem;
}

TEST(LauncherVariants, BuiltExecutablesHaveTheirSubsystemAndTheChecksumOfImagehlp) {
    const struct {
        const wchar_t* name;
        WORD subsystem;
    } cases[] = {
        {L"e2e_app", IMAGE_SUBSYSTEM_WINDOWS_GUI},
        {L"e2e_not_a_library", IMAGE_SUBSYSTEM_WINDOWS_GUI},
        {L"e2e_console_app", IMAGE_SUBSYSTEM_WINDOWS_CUI},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.name));
        const std::wstring path = launcher_path(c.name);
        EXPECT_EQ(subsystem_of(path), c.subsystem);
        DWORD in_header = 0;
        DWORD computed = 0;
        ASSERT_EQ(MapFileAndCheckSumW(path.c_str(), &in_header, &computed),
                  static_cast<DWORD>(CHECKSUM_SUCCESS));
        EXPECT_NE(in_header, 0u);
        EXPECT_EQ(in_header, computed);
    }
}

std::uint64_t aligned_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The loader maps SizeOfImage bytes: the image must end on a section boundary after the last
// section the build tool added, whatever that section's own size.
TEST(LauncherVariants, BuiltExecutablesEndTheirImageOnASectionBoundary) {
    for (const wchar_t* name : {L"e2e_app", L"e2e_console_app", L"e2e_not_a_library"}) {
        SCOPED_TRACE(narrow(name));
        const std::string file = read_file(launcher_path(name));
        ASSERT_GE(file.size(), sizeof(IMAGE_DOS_HEADER));
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data());
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(file.data() + dos->e_lfanew);
        const IMAGE_OPTIONAL_HEADER64& optional = nt->OptionalHeader;
        const auto* sections = IMAGE_FIRST_SECTION(nt);
        const WORD count = nt->FileHeader.NumberOfSections;
        ASSERT_GT(count, 0);
        const IMAGE_SECTION_HEADER& last = sections[count - 1];
        for (WORD i = 0; i + 1 < count; ++i) {
            EXPECT_LT(sections[i].VirtualAddress, last.VirtualAddress);
        }
        const std::uint64_t end = std::uint64_t{last.VirtualAddress} + last.Misc.VirtualSize;
        // A size that is a multiple of the alignment would hide a missing rounding.
        ASSERT_NE(end % optional.SectionAlignment, 0u);
        EXPECT_EQ(optional.SizeOfImage, aligned_up(end, optional.SectionAlignment));
    }
}

} // namespace
