#pragma once
// Environment access by ASCII variable name, on the environment of the current process.

#include "platform/unique_handle.h"

#include <cstddef>

// Names longer than this abort the process; the launcher's own names are far shorter.
constexpr std::size_t environment_name_capacity = 40;

// An owned copy of the variable's value; empty (no value) when it is absent or empty.
UniqueWideString get_environment_value(const char* name);

// Sets the variable, or removes it when value is nullptr. Returns the system's result.
bool set_environment_value(const char* name, const wchar_t* value);

// One byte of ASCII text as the runtime library widens it. Aborts unless the conversion gives
// exactly one wide unit.
wchar_t widen_ascii_unit(char unit);
