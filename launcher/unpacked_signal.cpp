/*
 * Holds a child back on an inherited event and on its parent process together, so that a parent
 * that ends early cannot leave the child waiting for ever.
 */
#include "launcher/unpacked_signal.h"

#include "launcher/role.h"

#include "common/decimal_text.h"
#include "platform/environment.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <limits>

namespace {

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
    // Removed before the value is checked, so that the failing paths below leave it unset too.
    set_environment_value(unpacked_signal_variable, nullptr);
    std::uint64_t event_value = 0;
    unsigned long parent_id = 0;
    if (!read_decimal(value.get(), std::numeric_limits<std::uintptr_t>::max(), event_value) ||
        !read_parent_id(parent_id)) {
        return end_quietly();
    }
    UniqueHandle event(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(event_value)));
    const UniqueHandle parent(OpenProcess(SYNCHRONIZE, FALSE, parent_id));
    if (!parent) {
        event.release(); // not known to be a handle of this process
        return end_quietly();
    }
    const HANDLE waits[2] = {event.get(), parent.get()};
    // If both are signalled the lowest index is reported, so an event set just before the parent
    // ended still counts; WAIT_OBJECT_0 + 1, the parent's end, and a failed wait both end the
    // child.
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        event.release();
        return end_quietly();
    }
    // Not handed on to what the application starts.
    event.reset();
    return {};
}
