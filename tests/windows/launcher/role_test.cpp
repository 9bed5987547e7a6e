/*
 * Checks how detect_child_role tells a launcher started by its own parent instance from one
 * started afresh. Most tests use a chain of processes: the test runs start_child, which plays the
 * parent, sets BRUVIK_ONEFILE_PARENT and starts an executable with report_role; that process
 * prints its role, and start_child passes the output and exit code back. The executables at both
 * ends are varied through links and copies. The last test instead replaces the two path lookups
 * inside a single process, so that paths of great length can be reported.
 */
#include "launcher/role.h"

#include "platform/process_start.h"
#include "platform/unique_handle.h"
#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Escapes nothing: the text must hold no quote and must not end in a backslash, which would escape
// the closing quote.
std::wstring in_quotes(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

std::wstring own_executable() {
    wchar_t path[MAX_PATH * 4];
    return std::wstring(path, GetModuleFileNameW(nullptr, path, MAX_PATH * 4));
}

// Runs a scenario of this test program from another copy of (or link to) its executable.
ProcessResult run_scenario_from(const std::wstring& executable, const char* name,
                                const std::wstring& arguments) {
    return run_process(executable,
                       in_quotes(executable) + L" --scenario " + widen(name) + L" " + arguments);
}

// The search resumes behind the inserted value, so a value that contains the name cannot loop
// forever. With id 42, "0{PID}" matches at 1, becomes "042" and the search goes on from 3. The
// name must not be empty.
void replace_all(std::wstring& text, const std::wstring& name, const std::wstring& value) {
    for (std::size_t at = text.find(name); at != std::wstring::npos; at = text.find(name, at)) {
        text.replace(at, name.size(), value);
        at += value.size();
    }
}

// A live process of another executable, until the owner goes out of scope.
class IdleProcess {
  public:
    IdleProcess() {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE input_read = nullptr;
        HANDLE input_write = nullptr;
        HANDLE output_read = nullptr;
        HANDLE output_write = nullptr;
        CreatePipe(&input_read, &input_write, &inherit, 0);
        CreatePipe(&output_read, &output_write, &inherit, 0);
        // The owners are set up before the process starts, so the early return below closes the
        // pipe ends as well.
        UniqueHandle child_input(input_read);
        UniqueHandle child_output(output_write);
        input_.reset(input_write);
        UniqueHandle output(output_read);
        // The child must not inherit this side's ends. If it held a write end of its own input,
        // closing ours would never give it the end of file it waits for.
        SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input_read;
        startup.hStdOutput = output_write;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        const std::wstring executable = test_binary_directory() + L"\\role_idle.exe";
        // Not const, because CreateProcessW may write into the command line it is given.
        std::wstring line = in_quotes(executable);
        PROCESS_INFORMATION info{};
        if (!create_process_retrying(executable.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                     nullptr, nullptr, &startup, &info)) {
            ADD_FAILURE() << "cannot start role_idle.exe: " << GetLastError();
            return;
        }
        process_.reset(info.hProcess);
        CloseHandle(info.hThread);
        id_ = info.dwProcessId;
        // With this copy of the write end closed, the read below fails if the child dies before
        // printing, instead of blocking forever.
        child_output.reset();
        // Its module list is complete once it prints.
        char ready[8] = {};
        DWORD got = 0;
        // Reads just the five letters; the line ending stays in the pipe.
        ReadFile(output.get(), ready, 5, &got, nullptr);
        EXPECT_EQ(std::string(ready, got), "ready");
    }
    // Closing the input comes first: it ends the child's read loop, and without it the wait would
    // run its full ten seconds.
    ~IdleProcess() {
        input_.reset();
        WaitForSingleObject(process_.get(), 10000);
    }
    DWORD id() const { return id_; }

  private:
    UniqueHandle process_;
    UniqueHandle input_;
    DWORD id_ = 0;
};

} // namespace

SCENARIO(report_role) {
    bool child = false;
    // A true result means that detection failed and there is no role to print; the exit code 1
    // then travels back through start_child.
    if (detect_child_role(child)) {
        return 1;
    }
    std::printf("%s\n", child ? "child" : "parent");
    return 0;
}

// Starts the executable named by argument 0 with the report_role scenario. Argument 1 is
// "absent" or "=" and the value of BRUVIK_ONEFILE_PARENT for it, in which {PID} stands for this
// process's id, {PID_WRAPPED} for that id plus 2^32 and {OTHER} for argument 2.
SCENARIO(start_child) {
    const std::wstring executable = scenario_argument(0);
    const std::wstring variable = scenario_argument(1);
    ProcessOptions options;
    if (variable == L"absent") {
        options.environment.push_back({L"BRUVIK_ONEFILE_PARENT", std::nullopt});
    } else {
        const unsigned long long id = GetCurrentProcessId();
        // Drops the leading "=", which only marks that a value follows, so "=" alone sets an empty
        // value.
        std::wstring value = variable.substr(1);
        // Cut to 32 bits, this number is the real id again: 1234 becomes 4294968530. It shows
        // whether an overflowing value is refused rather than wrapped.
        replace_all(value, L"{PID_WRAPPED}", std::to_wstring(id + 0x100000000ull));
        replace_all(value, L"{PID}", std::to_wstring(id));
        if (scenario_argument_count() > 2) {
            replace_all(value, L"{OTHER}", scenario_argument(2));
        }
        options.environment.push_back({L"BRUVIK_ONEFILE_PARENT", value});
    }
    const ProcessResult child =
        run_process(executable, in_quotes(executable) + L" --scenario report_role", options);
    // The child's lines already end in CR LF; this process's text mode would add another CR.
    std::string output = child.standard_output;
    std::erase(output, '\r');
    std::fputs(output.c_str(), stdout);
    std::fputs(child.standard_error.c_str(), stderr);
    return static_cast<int>(child.exit_code);
}

TEST(DetectChildRole, OnlyTheRealParentsIdMakesAChild) {
    // Kept alive through all cases, so that {OTHER} names a running process that is not the
    // parent.
    IdleProcess other;
    struct Case {
        const wchar_t* variable;
        const char* role;
    };
    const Case cases[] = {
        {L"absent", "parent"},
        {L"=", "parent"},
        {L"=0", "parent"},
        {L"={PID}x", "parent"},
        {L"=123x", "parent"},
        {L"=   ", "parent"},
        {L"={PID_WRAPPED}", "parent"},
        {L"={OTHER}", "parent"},
        {L"={PID}", "child"},
        {L"=0{PID}", "child"},
        // Digits only: no blank, no sign around them.
        {L"= +{PID}", "parent"},
        {L"=+{PID}", "parent"},
        {L"= {PID}", "parent"},
        {L"={PID} ", "parent"},
    };
    const std::wstring executable = own_executable();
    for (const Case& c : cases) {
        const ProcessResult result =
            run_scenario("start_child", {},
                         in_quotes(executable) + L" " + in_quotes(c.variable) + L" " +
                             std::to_wstring(other.id()));
        // A malformed value must not count as an error: the process still exits with 0 and takes
        // the parent's role.
        EXPECT_EQ(result.exit_code, 0u) << narrow(c.variable) << result.standard_error;
        EXPECT_EQ(result.standard_output, std::string(c.role) + "\r\n") << narrow(c.variable);
    }
}

TEST(DetectChildRole, SymbolicLinkToTheParentsExecutableStillMakesAChild) {
    const std::wstring executable = own_executable();
    const std::wstring link = test_binary_directory() + L"\\role_link\\linked_role_test.exe";
    ASSERT_TRUE(path_exists(link));
    // First the child runs through the link, then the parent does. The two paths differ as text
    // both times, so comparing them unresolved would not be enough.
    const ProcessResult through_link =
        run_scenario("start_child", {}, in_quotes(link) + L" \"={PID}\"");
    EXPECT_EQ(through_link.standard_output, "child\r\n");
    const ProcessResult from_link =
        run_scenario_from(link, "start_child", in_quotes(executable) + L" \"={PID}\"");
    EXPECT_EQ(from_link.standard_output, "child\r\n");
}

TEST(DetectChildRole, CopiesInDifferentDirectoriesAreDifferentExecutables) {
    ScratchDirectory scratch;
    const std::wstring one = scratch.path() + L"\\one";
    const std::wstring two = scratch.path() + L"\\two";
    ASSERT_TRUE(CreateDirectoryW(one.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(two.c_str(), nullptr));
    const std::wstring copy_one = one + L"\\role_test.exe";
    const std::wstring copy_two = two + L"\\role_test.exe";
    ASSERT_TRUE(CopyFileW(own_executable().c_str(), copy_one.c_str(), TRUE));
    ASSERT_TRUE(CopyFileW(own_executable().c_str(), copy_two.c_str(), TRUE));

    // Both copies have the same bytes and file name, and only the directory differs. The second
    // check starts copy_one from itself, which shows that being a copy is not what made the first
    // a parent.
    EXPECT_EQ(run_scenario_from(copy_one, "start_child", in_quotes(copy_two) + L" \"={PID}\"")
                  .standard_output,
              "parent\r\n");
    EXPECT_EQ(run_scenario_from(copy_one, "start_child", in_quotes(copy_one) + L" \"={PID}\"")
                  .standard_output,
              "child\r\n");
}

namespace {

// The image path that both the own module and the parent process report.
std::wstring long_image;

// Size must be at least 1, since size - 1 would wrap at 0. A path of 3000 units and a buffer of
// 2048 give 2047 units, a terminator and the result 2047.
DWORD report_long_image(wchar_t* buffer, DWORD size) {
    // Both system calls cut a longer name to the buffer, terminator included.
    const DWORD length = static_cast<DWORD>(std::min<std::size_t>(long_image.size(), size - 1));
    std::wmemcpy(buffer, long_image.c_str(), length);
    buffer[length] = L'\0';
    return length;
}

DWORD WINAPI long_module_file_name(HMODULE, LPWSTR buffer, DWORD size) {
    return report_long_image(buffer, size);
}

DWORD WINAPI long_process_image_name(HANDLE, HMODULE, LPWSTR buffer, DWORD size) {
    return report_long_image(buffer, size);
}

} // namespace

// The role test of an instance whose executable, like its parent's, lies at argument 0.
SCENARIO(report_role_with_image) {
    // Set before the hooks go in, because both replacements read it.
    long_image = scenario_argument(0);
    ImportHook own("kernel32.dll", "GetModuleFileNameW",
                   reinterpret_cast<void*>(&long_module_file_name));
    ImportHook parent("kernel32.dll", "K32GetModuleFileNameExW",
                      reinterpret_cast<void*>(&long_process_image_name));
    // The process names itself as its parent, which is certain to be running; the hooked lookup
    // ignores the process handle and reports long_image anyway.
    SetEnvironmentVariableW(L"BRUVIK_ONEFILE_PARENT",
                            std::to_wstring(GetCurrentProcessId()).c_str());
    bool child = false;
    if (detect_child_role(child)) {
        return 1;
    }
    std::printf("%s\n", child ? "child" : "parent");
    return 0;
}

// An image path too long for a small parent buffer must still be recognised; otherwise every
// child would take it for a stranger's and start one more instance.
TEST(DetectChildRole, ExecutablePathLongerThan2047UnitsIsStillTheParents) {
    // 2048 is the first length that no longer fits a buffer of 2048 units with its terminator;
    // 3000 lies well beyond it.
    for (const std::size_t length : {std::size_t{2048}, std::size_t{3000}}) {
        ScratchDirectory scratch;
        std::wstring directory = scratch.path();
        // Directories of up to 200 units each, then a leaf of 20 to 200 units.
        while (length - directory.size() - 1 > 200) {
            // The 22 are this segment's separator, the leaf's separator and a leaf of at least 20.
            // With 201 units left for the leaf, the segment is 180 long and leaves exactly 20.
            const std::size_t segment = std::min<std::size_t>(200, length - directory.size() - 22);
            directory += L"\\" + std::wstring(segment, L'd');
            ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + directory).c_str(), nullptr));
        }
        std::wstring image = directory + L"\\";
        // Pads the leaf so that ".exe" brings the whole path to exactly length units.
        image.resize(length - 4, L'f');
        image += L".exe";
        write_file(L"\\\\?\\" + image, "image");

        const ProcessResult result = run_scenario("report_role_with_image", {}, in_quotes(image));
        EXPECT_EQ(result.exit_code, 0u) << length;
        EXPECT_EQ(result.standard_output, "child\r\n") << length;
        // Removed through the prefixed path too, as the tree is deeper than MAX_PATH allows.
        remove_tree(L"\\\\?\\" + scratch.path());
    }
}
