/*
 * Checks the environment getter and setter against the Win32 API itself: values written with
 * set_environment_value are read back both directly and through get_environment_value. Cases that
 * end the process or need an inherited variable are SCENARIO bodies, which run_scenario starts by
 * name in a separate process so that the test can look at its exit code and output.
 */
#include "platform/environment.h"

#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

const char name_of_39[] = "BRUVIK_TEST_NAME_OF_THIRTY_NINE_UNITS_X";
const char name_of_40[] = "BRUVIK_TEST_NAME_OF_FORTY_UNITS_XXXXXXXX";
// sizeof counts the terminator, so 40 and 41 bytes mean names of 39 and 40 units, the two sides of
// the limit tested below.
static_assert(sizeof name_of_39 == 40 && sizeof name_of_40 == 41);

std::wstring read_directly(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    return length == 0 || length > 32768 ? L"<none>" : std::wstring(value, length);
}

} // namespace

SCENARIO(get_with_name_of_40) {
    get_environment_value(name_of_40);
    return 0;
}
SCENARIO(set_with_name_of_40) {
    set_environment_value(name_of_40, L"x");
    return 0;
}
SCENARIO(read_inherited_empty) {
    std::printf("%s", get_environment_value("BRUVIK_TEST_EMPTY") ? "value" : "none");
    return 0;
}

TEST(EnvironmentValue, SetThenGetReturnsAnOwnedCopy) {
    const std::wstring value = L"C:\\D\u00e9j\u00e0\\\u4e2d";
    ASSERT_TRUE(set_environment_value("BRUVIK_TEST_VALUE", value.c_str()));
    EXPECT_EQ(read_directly(L"BRUVIK_TEST_VALUE"), value);
    const UniqueWideString copy = get_environment_value("BRUVIK_TEST_VALUE");
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::wstring(copy.get()), value);
}

TEST(EnvironmentValue, NoValueRemovesTheVariable) {
    set_environment_value("BRUVIK_TEST_REMOVED", L"x");
    ASSERT_TRUE(set_environment_value("BRUVIK_TEST_REMOVED", nullptr));
    EXPECT_EQ(read_directly(L"BRUVIK_TEST_REMOVED"), L"<none>");
    EXPECT_FALSE(get_environment_value("BRUVIK_TEST_REMOVED"));
}

TEST(EnvironmentValue, EmptyValueReadsAsNone) {
    set_environment_value("BRUVIK_TEST_EMPTY", L"");
    EXPECT_FALSE(get_environment_value("BRUVIK_TEST_EMPTY"));

    ProcessOptions options;
    // The empty value arrives in the child's environment block, so this half checks the getter
    // without the setter having run in that process.
    options.environment = {{L"BRUVIK_TEST_EMPTY", L""}};
    const ProcessResult result = run_scenario("read_inherited_empty", options);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.standard_output, "none");
}

// Windows allows 32767 units; Wine's environment calls cut a value of that length to 32766.
TEST(EnvironmentValue, LongValueIsReadWhole) {
    // 32766 units in all. The closing 'w' differs from the filler, so the comparison also catches
    // a wrong last unit.
    const std::wstring value = std::wstring(32765, L'v') + L"w";
    ASSERT_TRUE(set_environment_value("BRUVIK_TEST_LONG", value.c_str()));
    const UniqueWideString copy = get_environment_value("BRUVIK_TEST_LONG");
    ASSERT_TRUE(copy);
    EXPECT_TRUE(std::wstring(copy.get()) == value) << std::wcslen(copy.get()) << " units";
}

TEST(EnvironmentValue, NamesAreWidenedByteForByte) {
    EXPECT_EQ(widen_ascii_unit('A'), L'A');
    EXPECT_EQ(widen_ascii_unit('_'), L'_');
    ASSERT_TRUE(set_environment_value(name_of_39, L"thirty-nine"));
    EXPECT_EQ(read_directly(L"BRUVIK_TEST_NAME_OF_THIRTY_NINE_UNITS_X"), L"thirty-nine");
    const UniqueWideString copy = get_environment_value(name_of_39);
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::wstring(copy.get()), L"thirty-nine");
}

TEST(EnvironmentValue, NameOverThirtyNineUnitsAborts) {
    for (const char* scenario : {"get_with_name_of_40", "set_with_name_of_40"}) {
        const ProcessResult result = run_scenario(scenario);
        // 3 is the exit code of the C runtime's abort; a scenario that ran on to its return would
        // give 0.
        EXPECT_EQ(result.exit_code, 3u) << scenario;
        EXPECT_EQ(result.standard_output, "") << scenario;
        EXPECT_EQ(result.standard_error, "") << scenario;
    }
}
