#pragma once
// The run identity values that make a run's directory unique and let the child find it again:
// PID, TIME_US, RANDOM and TIME. Each lives in an environment variable; the first process that
// needs TIME_US, RANDOM or TIME generates and exports it, and every later reader, in the same
// process or in one that inherits the environment, takes the exported text.

#include "common/decimal_text.h"
#include "platform/launch_error.h"
#include "platform/unique_handle.h"

#include <cstddef>
#include <cstdint>

// Eleven base64url characters and the NUL.
constexpr std::size_t random_text_capacity = 12;

// Room for the decimal form of any value generated here and its NUL.
constexpr std::size_t generated_text_capacity = 24;
static_assert(generated_text_capacity >= decimal_text_capacity);

// A value ready for insertion: the inherited environment text when there is one, otherwise the
// text generated (and already exported) into the fixed buffer.
struct RunIdentityValue {
    UniqueWideString inherited;
    wchar_t generated[generated_text_capacity] = {};

    const wchar_t* text() const { return inherited ? inherited.get() : generated; }
};

// Sets value to BRUVIK_ONEFILE_PARENT, which must be the exact decimal form of a process id
// (common/decimal_text.h; run_identity_malformed otherwise), or to the own process id when it is
// absent. Never exported here: the parent role sets it.
LaunchError run_identity_pid(RunIdentityValue& value);

// BRUVIK_ONEFILE_TIME_US: the microsecond within the second, six digits.
RunIdentityValue run_identity_time_us();

// BRUVIK_ONEFILE_RANDOM: eleven base64url characters.
RunIdentityValue run_identity_random();

// BRUVIK_ONEFILE_START: the system time in 100-nanosecond units, decimal.
RunIdentityValue run_identity_time();

// The units that run identity values are made of: decimal digits (PID, TIME_US) and base64url
// characters (RANDOM). A run directory's name is made of them too (stale_run_sweep.h).
bool is_identity_digit(wchar_t unit);
bool is_identity_base64url(wchar_t unit);

// Whether the inherited BRUVIK_ONEFILE_PARENT (the decimal form of a process id),
// BRUVIK_ONEFILE_TIME_US (six digits) and BRUVIK_ONEFILE_RANDOM (eleven base64url characters) are
// there in exactly the forms that a parent writes. The child's directory is named by them, so any
// other text, a traversal among them, is refused rather than inserted.
bool inherited_run_identity_exact();

// One xorshift32 step (shifts 13, 17, 5).
std::uint32_t xorshift32_step(std::uint32_t x);

// The eleven characters that a seed stands for: the low bytes of eight xorshift32 steps,
// base64url-encoded without fill characters.
void random_text_from_seed(std::uint32_t seed, wchar_t (&text)[random_text_capacity]);
