#pragma once
// Environment access by ASCII variable name.

#include "platform/unique_handle.h"

// An owned copy of the variable's value; empty (no value) when it is absent or empty.
UniqueWideString get_environment_value(const char* name);

// Sets the variable, or removes it when value is nullptr. Returns the system's result.
bool set_environment_value(const char* name, const wchar_t* value);
