/*
 * Checks the output and exit code of the fatal error functions. They end the process, so each call
 * sits in a scenario of its own that runs separately, and the tests compare what arrived on each
 * stream. fatal_error writes to standard output, fatal_system_error to standard error, and both
 * exit with 2.
 */
#include "platform/fatal.h"

#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

SCENARIO(fatal_error_allocate) {
    fatal_error("Error, couldn't allocate memory.");
}
SCENARIO(fatal_system_error_file_not_found) {
    fatal_system_error("Error, load DLL.", ERROR_FILE_NOT_FOUND);
}
SCENARIO(fatal_system_error_unknown_code) {
    fatal_system_error("Error, couldn't launch child", 0x20001234);
}
SCENARIO(fatal_system_error_negative_code) {
    fatal_system_error("Error, couldn't unpack file to target path.", 0xE0000001);
}

// The C runtime writes its streams in text mode: a line feed reaches the file as CR LF.
TEST(FatalError, WritesMessageAndLineFeedToStandardOutputAndExitsWithTwo) {
    const ProcessResult result = run_scenario("fatal_error_allocate");
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.standard_output, "Error, couldn't allocate memory.\r\n");
    EXPECT_EQ(result.standard_error, "");
}

TEST(FatalSystemError, WritesMessageCodeAndSystemTextToStandardError) {
    // The system's text depends on the language of the installation, so the expected text is
    // looked up and not written out.
    const std::string expected_text = system_error_text(ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(expected_text.empty());

    const ProcessResult result = run_scenario("fatal_system_error_file_not_found");
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "Error, load DLL. ([Error 2] " + expected_text + ")\r\n");
}

TEST(FatalSystemError, CodeWithoutSystemTextReadsNull) {
    const ProcessResult result = run_scenario("fatal_system_error_unknown_code");
    EXPECT_EQ(result.exit_code, 2u);
    // 536875572 is 0x20001234 in decimal.
    EXPECT_EQ(result.standard_error, "Error, couldn't launch child ([Error 536875572] (null))\r\n");
}

TEST(FatalSystemError, CodeIsPrintedAsSigned32BitNumber) {
    const ProcessResult result = run_scenario("fatal_system_error_negative_code");
    EXPECT_EQ(result.exit_code, 2u);
    // 0xE0000001 is 3758096385 unsigned; less 2^32 that is -536870911. Only the number is searched
    // for, so the test does not depend on whether the system has a text for this code.
    EXPECT_NE(result.standard_error.find("[Error -536870911]"), std::string::npos)
        << result.standard_error;
}
