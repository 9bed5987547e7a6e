#include "launcher/unpacked_signal.h"

#include "launcher/role.h"

#include "platform/environment.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

namespace {

// A number in decimal that takes all of value; false for anything else.
bool parse_number(const wchar_t* value, unsigned long long& number) {
    errno = 0;
    wchar_t* end = nullptr;
    number = std::wcstoull(value, &end, 10);
    return errno == 0 && end != value && *end == L'\0';
}

LaunchError end_quietly() {
    return launch_error(LaunchErrorKind::made_to_wait);
}

} // namespace

LaunchError end_if_made_to_wait() {
    if (get_environment_value(unpacked_signal_variable)) {
        return end_quietly();
    }
    return {};
}

LaunchError wait_until_unpacked() {
    const UniqueWideString value = get_environment_value(unpacked_signal_variable);
    if (!value) {
        return {};
    }
    set_environment_value(unpacked_signal_variable, nullptr);
    unsigned long long event_value = 0;
    unsigned long parent_id = 0;
    if (!parse_number(value.get(), event_value) || !read_parent_id(parent_id)) {
        return end_quietly();
    }
    UniqueHandle event(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(event_value)));
    const UniqueHandle parent(OpenProcess(SYNCHRONIZE, FALSE, parent_id));
    if (!parent) {
        event.release(); // not known to be a handle of this process
        return end_quietly();
    }
    const HANDLE waits[2] = {event.get(), parent.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        event.release();
        return end_quietly();
    }
    // Not handed on to what the application starts.
    event.reset();
    return {};
}
