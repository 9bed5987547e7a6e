/*
 * Checks the random text and the three run identity values: taken from the environment when set
 * there, otherwise generated and exported. The first two tests pin the generator on fixed seeds.
 * The others begin by emptying the variables, since values exported by one test would count as
 * inherited in the next. Import hooks count exports and clock readings through globals shared with
 * the tests, so a test resets these before it asks for a value.
 */
#include "rundir/run_identity.h"

#include "platform/environment.h"
#include "tests/windows/support/import_hook.h"
#include "tests/windows/support/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <string>

// Each output is the next input, so one wrong step spoils all that follow. With shifts 13, 17 and
// 5, seed 1 becomes 0x2001, stays so, then becomes 0x00042021.
TEST(RandomText, SeedOneGivesTheKnownXorshiftSequence) {
    const std::uint32_t expected[] = {0x00042021, 0x04080601, 0x9DCCA8C5, 0x1255994F,
                                      0x8EF917D1, 0x2C6F5BD0, 0x25B2331A, 0x19F91CB2};
    std::uint32_t x = 1;
    for (const std::uint32_t value : expected) {
        x = xorshift32_step(x);
        EXPECT_EQ(x, value);
    }
}

TEST(RandomText, SeedsGiveElevenBase64UrlCharacters) {
    const std::wstring alphabet =
        L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const struct {
        std::uint32_t seed;
        const wchar_t* text;
    } cases[] = {
        {1, L"IQHFT9HQGrI"},
        {0xFFFFFFFF, nullptr},
        {0x80000000, nullptr},
        {0x12345678, nullptr},
    };
    for (const auto& c : cases) {
        wchar_t text[random_text_capacity];
        random_text_from_seed(c.seed, text);
        // Fatal on a wrong length, because text[10] is read below.
        ASSERT_EQ(std::wcslen(text), 11u) << c.seed;
        if (c.text != nullptr) {
            EXPECT_STREQ(text, c.text);
        }
        for (const wchar_t unit : std::wstring(text)) {
            EXPECT_NE(alphabet.find(unit), std::wstring::npos) << c.seed;
        }
        // The last character carries four bits and two zero bits of fill.
        EXPECT_EQ(alphabet.find(text[10]) % 4, 0u) << c.seed;
    }
}

namespace {

void clear_identity() {
    for (const char* name : {"BRUVIK_ONEFILE_PARENT", "BRUVIK_ONEFILE_TIME_US",
                             "BRUVIK_ONEFILE_RANDOM", "BRUVIK_ONEFILE_START"}) {
        set_environment_value(name, nullptr);
    }
}

// The text is copied before the owning value goes; a null result becomes a marker that no expected
// value equals.
std::wstring environment_text(const char* name) {
    const UniqueWideString value = get_environment_value(name);
    return value ? value.get() : L"<none>";
}

// Empty text fails, and so does a sign: "-12" is not all digits.
bool all_digits(const std::wstring& text) {
    if (text.empty()) {
        return false;
    }
    for (const wchar_t unit : text) {
        if (unit < L'0' || unit > L'9') {
            return false;
        }
    }
    return true;
}

const wchar_t base64url_alphabet[] =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Globals, because the hooked signatures leave no room to pass a context.
int set_variable_calls = 0;
int clock_readings = 0;
std::uint64_t clock_value = 0;
using SetVariable = BOOL(WINAPI*)(const wchar_t*, const wchar_t*);
SetVariable original_set_variable = nullptr;

// Calls through the saved slot: the import it replaces also serves this file's own calls.
BOOL WINAPI counting_set_variable(const wchar_t* name, const wchar_t* value) {
    ++set_variable_calls;
    return original_set_variable(name, value);
}

// Splits the 64-bit count into the two 32-bit halves of a FILETIME.
void WINAPI fixed_clock(FILETIME* time) {
    ++clock_readings;
    time->dwLowDateTime = static_cast<DWORD>(clock_value);
    time->dwHighDateTime = static_cast<DWORD>(clock_value >> 32);
}

} // namespace

TEST(RunIdentity, InheritedValuesAreInsertedUnchangedAndNotRewritten) {
    clear_identity();
    // Forms the generator would not give: a backslash, one digit, a negative number. Any check or
    // reformatting of inherited values would show.
    set_environment_value("BRUVIK_ONEFILE_RANDOM", L"any length, any form\\");
    set_environment_value("BRUVIK_ONEFILE_TIME_US", L"7");
    set_environment_value("BRUVIK_ONEFILE_START", L"-12");
    set_variable_calls = 0;
    ImportHook hook("kernel32.dll", "SetEnvironmentVariableW",
                    reinterpret_cast<void*>(&counting_set_variable));
    // Must be set before the first export, or the counting hook would call a null pointer.
    original_set_variable = hook.original<SetVariable>();
    const RunIdentityValue random = run_identity_random();
    const RunIdentityValue time_us = run_identity_time_us();
    const RunIdentityValue time = run_identity_time();
    EXPECT_TRUE(random.inherited && time_us.inherited && time.inherited);
    EXPECT_STREQ(random.text(), L"any length, any form\\");
    EXPECT_STREQ(time_us.text(), L"7");
    EXPECT_STREQ(time.text(), L"-12");
    EXPECT_EQ(set_variable_calls, 0);
}

// TIME_US is the microsecond within the second: all six digits of it, leading zeros kept.
TEST(RunIdentity, GeneratedValuesAreExportedAndReused) {
    const struct {
        std::uint64_t clock; // 100-nanosecond units
        // The count divided by 10, modulo 1,000,000: the first clock ends in 73, which gives 7,
        // padded to "000007".
        const wchar_t* time_us;
        const wchar_t* time;
    } cases[] = {
        {133000000000000073ull, L"000007", L"133000000000000073"},
        {133000000009876543ull, L"987654", L"133000000009876543"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clock);
        clear_identity();
        clock_value = c.clock;
        // Reset after the clearing, which may itself go through the counted import.
        set_variable_calls = 0;
        clock_readings = 0;
        ImportHook set_hook("kernel32.dll", "SetEnvironmentVariableW",
                            reinterpret_cast<void*>(&counting_set_variable));
        original_set_variable = set_hook.original<SetVariable>();
        ImportHook clock_hook("kernel32.dll", "GetSystemTimeAsFileTime",
                              reinterpret_cast<void*>(&fixed_clock));
        const std::wstring random = run_identity_random().text();
        const std::wstring time_us = run_identity_time_us().text();
        const std::wstring time = run_identity_time().text();
        EXPECT_EQ(set_variable_calls, 3);
        EXPECT_EQ(clock_readings, 2);
        EXPECT_EQ(random.size(), 11u);
        EXPECT_EQ(random.find_first_not_of(base64url_alphabet), std::wstring::npos);
        EXPECT_EQ(time_us, c.time_us);
        EXPECT_EQ(time, c.time);
        EXPECT_EQ(environment_text("BRUVIK_ONEFILE_RANDOM"), random);
        EXPECT_EQ(environment_text("BRUVIK_ONEFILE_TIME_US"), c.time_us);
        EXPECT_EQ(environment_text("BRUVIK_ONEFILE_START"), c.time);

        // The clock is fixed, so equal times alone would not prove reuse; the unchanged counters
        // below do.
        EXPECT_EQ(run_identity_random().text(), random);
        EXPECT_EQ(run_identity_time_us().text(), time_us);
        EXPECT_EQ(run_identity_time().text(), time);
        EXPECT_EQ(run_identity_random().text(), random);
        EXPECT_EQ(set_variable_calls, 3);
        EXPECT_EQ(clock_readings, 2);
    }
}

TEST(RunIdentity, GeneratedFromTheSystemClock) {
    clear_identity();
    const std::wstring time_us = run_identity_time_us().text();
    const std::wstring time = run_identity_time().text();
    const std::wstring random = run_identity_random().text();
    // Counts of 100 nanoseconds since 1601 have 18 digits from 10^17, reached in 1917, until
    // 10^18, thousands of years away.
    EXPECT_EQ(time.size(), 18u);
    EXPECT_TRUE(all_digits(time_us) && time_us.size() == 6) << narrow(time_us);
    EXPECT_TRUE(all_digits(time) && time[0] != L'0') << narrow(time);
    EXPECT_EQ(random.size(), 11u);
}
