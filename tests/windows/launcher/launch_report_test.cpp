/*
 * Checks what the launcher prints, on which stream, and the exit code it ends with when a launch
 * fails. The reporting calls end their process, so each one sits in a scenario that a test starts
 * by name through run_scenario and then judges by its captured streams and exit code. The name
 * given to run_scenario must therefore match a SCENARIO exactly. EndWithReport passes the kind,
 * system code and subject as arguments, so that one scenario serves its whole table.
 */
#include "launcher/launch_report.h"

#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The placeholders stay as they are: the report must show the template as written, not an expanded
// path.
const wchar_t target_template[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

} // namespace

SCENARIO(fatal_error_allocate) {
    fatal_error("Error, couldn't allocate memory.");
}
SCENARIO(fatal_system_error_file_not_found) {
    fatal_system_error("Error, load DLL.", ERROR_FILE_NOT_FOUND);
}
// Bit 29 is set, which Windows reserves for application-defined codes, so the system has no
// message text for it.
SCENARIO(fatal_system_error_unknown_code) {
    fatal_system_error("Error, couldn't launch child", 0x20001234);
}
SCENARIO(fatal_system_error_negative_code) {
    fatal_system_error("Error, couldn't unpack file to target path.", 0xE0000001);
}
SCENARIO(fatal_expand_error) {
    fatal_expand_error(scenario_argument(0));
}
// Arguments: the kind's number, the system code and the subject.
SCENARIO(end_with_report) {
    // Static, so that the text behind the pointer handed to launch_error outlives this function's
    // locals.
    static std::wstring subject;
    subject = scenario_argument(2);
    end_with_report(launch_error(static_cast<LaunchErrorKind>(std::stoi(scenario_argument(0))),
                                 static_cast<DWORD>(std::stoul(scenario_argument(1))),
                                 subject.c_str()));
}

// The C runtime writes its streams in text mode: a line feed reaches the file as CR LF.
TEST(FatalError, WritesMessageAndLineFeedToStandardOutputAndExitsWithTwo) {
    const ProcessResult result = run_scenario("fatal_error_allocate");
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.standard_output, "Error, couldn't allocate memory.\r\n");
    EXPECT_EQ(result.standard_error, "");
}

TEST(FatalSystemError, WritesMessageCodeAndSystemTextToStandardError) {
    // Looked up at run time because Windows words its messages in the system's language.
    const std::string expected_text = system_error_text(ERROR_FILE_NOT_FOUND);
    // With an empty text the comparison below would also accept a report that lacks the system's
    // message.
    ASSERT_FALSE(expected_text.empty());

    const ProcessResult result = run_scenario("fatal_system_error_file_not_found");
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "Error, load DLL. ([Error 2] " + expected_text + ")\r\n");
}

TEST(FatalSystemError, CodeWithoutSystemTextReadsNull) {
    const ProcessResult result = run_scenario("fatal_system_error_unknown_code");
    EXPECT_EQ(result.exit_code, 2u);
    // 0x20001234 is 536870912 + 4660 = 536875572.
    EXPECT_EQ(result.standard_error, "Error, couldn't launch child ([Error 536875572] (null))\r\n");
}

TEST(FatalSystemError, CodeIsPrintedAsSigned32BitNumber) {
    const ProcessResult result = run_scenario("fatal_system_error_negative_code");
    EXPECT_EQ(result.exit_code, 2u);
    // 0xE0000001 is 3758096385 unsigned; less 2^32 that gives -536870911. Only the number is
    // searched for, so any message text may follow it.
    EXPECT_NE(result.standard_error.find("[Error -536870911]"), std::string::npos)
        << result.standard_error;
}

TEST(FatalExpandError, ReportsTheTemplateOnStandardErrorAndAborts) {
    for (const wchar_t* template_text : {target_template, L"{HOME}"}) {
        const ProcessResult result =
            run_scenario("fatal_expand_error", {}, std::wstring(L"\"") + template_text + L"\"");
        // The C runtime's abort ends a process with 3, which sets this failure apart from those
        // that exit with 2.
        EXPECT_EQ(result.exit_code, 3u);
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.standard_error,
                  "Error, couldn't runtime expand spec '" + narrow(template_text) + "'.\r\n");
    }
}

// Every kind of failure that the layers return, as the launcher's one exit reports it.
TEST(EndWithReport, EachKindHasItsMessageStreamAndExitCode) {
    // ERROR_DISK_FULL is 112, the code that the loop passes for each kind. Rows without "[Error
    // 112]" thus also show that their report leaves the code out.
    const std::string disk_full = system_error_text(ERROR_DISK_FULL);
    const struct {
        LaunchErrorKind kind;
        // An empty string is an expectation too: nothing may reach that stream.
        std::string output;
        std::string error;
        DWORD exit_code;
    } cases[] = {
        {LaunchErrorKind::payload_missing, "Error, couldn't find attached data header.\r\n", "", 2},
        {LaunchErrorKind::payload_damaged, "Error, couldn't decode attached data.\r\n", "", 2},
        {LaunchErrorKind::memory, "Error, couldn't allocate memory.\r\n", "", 2},
        {LaunchErrorKind::unpack_failed, "",
         "Error, couldn't unpack file to target path. ([Error 112] " + disk_full + ")\r\n", 2},
        {LaunchErrorKind::open_for_writing, "",
         "Error, failed to open 'C:\\run\\a b.txt' for writing.\r\n", 2},
        {LaunchErrorKind::folder_unusable, "",
         "Error, couldn't create folder 'C:\\run\\a b.txt'. ([Error 112] " + disk_full +
             ") Set BRUVIK_ONEFILE_ROOT to a folder where programs may run.\r\n",
         2},
        {LaunchErrorKind::folder_blocked, "",
         "Error, couldn't run programs in folder 'C:\\run\\a b.txt'. ([Error 112] " + disk_full +
             ") Set BRUVIK_ONEFILE_ROOT to a folder where programs may run.\r\n",
         2},
        {LaunchErrorKind::template_unexpandable, "",
         "Error, couldn't runtime expand spec 'C:\\run\\a b.txt'.\r\n", 3},
        {LaunchErrorKind::capacity, "", "", 3},
        {LaunchErrorKind::run_identity_malformed, "", "", 3},
        {LaunchErrorKind::signal_handler, "Error, failed to register signal handler.\r\n", "", 2},
        {LaunchErrorKind::child_launch_failed, "",
         "Error, couldn't launch child ([Error 112] " + disk_full + ")\r\n", 2},
        {LaunchErrorKind::run_directory_unproven,
         "Error, run directory not made by this run's parent.\r\n", "", 2},
        {LaunchErrorKind::library_load_failed, "",
         "Error, load DLL. ([Error 112] " + disk_full + ")\r\n", 2},
        {LaunchErrorKind::entry_point_missing, "Error, DLL entry point not found.\r\n", "", 2},
        {LaunchErrorKind::made_to_wait, "", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // The quotes keep the blank in "a b.txt" from splitting the subject into two arguments.
        const ProcessResult result =
            run_scenario("end_with_report", {},
                         std::to_wstring(static_cast<int>(c.kind)) + L" 112 \"C:\\run\\a b.txt\"");
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.standard_output, c.output);
        EXPECT_EQ(result.standard_error, c.error);
    }
}
