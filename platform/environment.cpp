#include "platform/environment.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

namespace {

constexpr DWORD value_capacity = 32768;

// A name that does not widen unit for unit cannot be one of the launcher's: aborting is the
// honest answer to a broken runtime or an oversized name.
void widen_name(const char* name, wchar_t (&wide)[environment_name_capacity]) {
    std::size_t length = 0;
    for (const char* unit = name; *unit != '\0'; ++unit) {
        if (length + 1 >= environment_name_capacity) {
            std::abort();
        }
        wide[length++] = widen_ascii_unit(*unit);
    }
    wide[length] = L'\0';
}

} // namespace

wchar_t widen_ascii_unit(char unit) {
    const char narrow[2] = {unit, '\0'};
    wchar_t wide[2] = {};
    if (std::mbstowcs(wide, narrow, 2) != 1) {
        std::abort();
    }
    return wide[0];
}

UniqueWideString get_environment_value(const char* name) {
    wchar_t wide_name[environment_name_capacity];
    widen_name(name, wide_name);
    wchar_t value[value_capacity];
    const DWORD length = GetEnvironmentVariableW(wide_name, value, value_capacity);
    // An empty value reads as 0 like an absent variable, so the two are not told apart.
    if (length == 0 || length > value_capacity) {
        return UniqueWideString();
    }
    wchar_t* copy = _wcsdup(value);
    if (copy == nullptr) {
        std::abort();
    }
    return UniqueWideString(copy);
}

bool set_environment_value(const char* name, const wchar_t* value) {
    wchar_t wide_name[environment_name_capacity];
    widen_name(name, wide_name);
    return SetEnvironmentVariableW(wide_name, value) != FALSE;
}
