/*
 * Turns the system clock, the performance counter and the process id into the short texts that
 * identify a run. The time and random values share one routine that looks in the environment first
 * and generates only when nothing is there, so the first call for a variable settles its text for
 * later ones. The process id takes its own path: an inherited one must parse, and the own one is
 * not exported here. Checking the exact forms is a separate step, since the time and random
 * getters hand on inherited text as it stands. No state is kept outside the environment.
 */
#include "rundir/run_identity.h"

#include "common/decimal_text.h"
#include "platform/environment.h"

#include <windows.h>

#include <cwchar>
#include <limits>

namespace {

std::int64_t system_time() {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                     time.dwLowDateTime);
}

std::uint32_t random_seed() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const std::uint64_t value = static_cast<std::uint64_t>(counter.QuadPart);
    // The stack address and the process id keep apart two launchers that read the same
    // counter value.
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(&counter);
    std::uint32_t seed = static_cast<std::uint32_t>(value) ^
                         static_cast<std::uint32_t>(value >> 32) ^
                         static_cast<std::uint32_t>(address) ^
                         static_cast<std::uint32_t>(address >> 32) ^ GetCurrentProcessId();
    // Zero is the one state that xorshift32 never leaves; it would give eleven times "A" on every
    // run.
    return seed != 0 ? seed : 1;
}

// Takes the inherited value when there is one; otherwise generates it, exports it and only then
// hands it out, so that a later reader can never see a different text.
template <typename Generate>
RunIdentityValue inherited_or_exported(const char* variable, Generate generate) {
    RunIdentityValue value;
    value.inherited = get_environment_value(variable);
    if (!value.inherited) {
        generate(value.generated);
        set_environment_value(variable, value.generated);
    }
    return value;
}

// The variable holds the decimal form of a process id, in at most the ten digits of the largest.
bool variable_is_process_id(const char* variable) {
    const UniqueWideString value = get_environment_value(variable);
    std::uint64_t number = 0;
    // The length test comes before parsing and looks at no more than eleven units, however long
    // the text is; 4294967295 has ten.
    return value && wcsnlen(value.get(), 11) <= 10 &&
           read_decimal(value.get(), std::numeric_limits<DWORD>::max(), number);
}

// The variable holds exactly length units, all accepted.
bool variable_of_form(const char* variable, std::size_t length, bool (*accepted)(wchar_t)) {
    const UniqueWideString value = get_environment_value(variable);
    if (!value) {
        return false;
    }
    std::size_t count = 0;
    for (const wchar_t* unit = value.get(); *unit != L'\0'; ++unit, ++count) {
        // With length 6, "1234567" fails here at its seventh unit, while "12345" ends the loop
        // with count 5 and fails the final comparison.
        if (count == length || !accepted(*unit)) {
            return false;
        }
    }
    return count == length;
}

} // namespace

bool is_identity_digit(wchar_t unit) {
    return unit >= L'0' && unit <= L'9';
}

bool is_identity_base64url(wchar_t unit) {
    return is_identity_digit(unit) || (unit >= L'A' && unit <= L'Z') ||
           (unit >= L'a' && unit <= L'z') || unit == L'-' || unit == L'_';
}

bool inherited_run_identity_exact() {
    return variable_is_process_id("BRUVIK_ONEFILE_PARENT") &&
           variable_of_form("BRUVIK_ONEFILE_TIME_US", 6, is_identity_digit) &&
           variable_of_form("BRUVIK_ONEFILE_RANDOM", random_text_capacity - 1,
                            is_identity_base64url);
}

// Each line is reversible, so a nonzero x never becomes zero. From 1 the lines give 8193, 8193 and
// 270369.
std::uint32_t xorshift32_step(std::uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

void random_text_from_seed(std::uint32_t seed, wchar_t (&text)[random_text_capacity]) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::uint8_t bytes[8];
    std::uint32_t x = seed;
    for (std::uint8_t& byte : bytes) {
        x = xorshift32_step(x);
        byte = static_cast<std::uint8_t>(x);
    }
    // 64 bits, most significant first, in groups of six; the last group is filled with zeros.
    std::uint32_t bits = 0;
    int bit_count = 0;
    std::size_t length = 0;
    for (const std::uint8_t byte : bytes) {
        // At most four bits are left over from the byte before, so twelve are pending at most;
        // used bits stay above them until the mask drops them.
        bits = (bits << 8) | byte;
        bit_count += 8;
        while (bit_count >= 6) {
            bit_count -= 6;
            text[length++] = static_cast<wchar_t>(alphabet[(bits >> bit_count) & 0x3F]);
        }
    }
    // Ten characters are written by now and four of the 64 bits remain, so they move up by two and
    // the NUL takes the twelfth place.
    text[length++] = static_cast<wchar_t>(alphabet[(bits << (6 - bit_count)) & 0x3F]);
    text[length] = L'\0';
}

LaunchError run_identity_pid(RunIdentityValue& value) {
    value.inherited = get_environment_value("BRUVIK_ONEFILE_PARENT");
    if (value.inherited) {
        std::uint64_t process_id = 0;
        // The number serves only as a check; text() still returns the inherited text itself.
        if (!read_decimal(value.inherited.get(), std::numeric_limits<DWORD>::max(), process_id)) {
            return launch_error(LaunchErrorKind::run_identity_malformed);
        }
        return {};
    }
    write_decimal(GetCurrentProcessId(), value.generated);
    return {};
}

RunIdentityValue run_identity_time_us() {
    return inherited_or_exported(
        "BRUVIK_ONEFILE_TIME_US", [](wchar_t(&text)[generated_text_capacity]) {
            // 10000420 units make 1000042 microseconds, of which 42 remain; the width makes that
            // "000042", as the exact-form check demands six digits.
            write_decimal(static_cast<std::uint64_t>(system_time() / 10 % 1000000), text, 6);
        });
}

RunIdentityValue run_identity_random() {
    return inherited_or_exported("BRUVIK_ONEFILE_RANDOM",
                                 [](wchar_t(&text)[generated_text_capacity]) {
                                     wchar_t random[random_text_capacity];
                                     random_text_from_seed(random_seed(), random);
                                     // The NUL is copied too. The detour is needed because
                                     // random_text_from_seed accepts only an array of exactly its
                                     // own capacity.
                                     for (std::size_t i = 0; i < random_text_capacity; ++i) {
                                         text[i] = random[i];
                                     }
                                 });
}

RunIdentityValue run_identity_time() {
    return inherited_or_exported("BRUVIK_ONEFILE_START",
                                 [](wchar_t(&text)[generated_text_capacity]) {
                                     // The clock is read anew here, so this value and TIME_US can
                                     // stem from different instants.
                                     write_decimal(static_cast<std::uint64_t>(system_time()), text);
                                 });
}
