/*
 * Ends the process through std::exit, which flushes the stdio buffers but runs no destructors of
 * the callers' locals.
 */
#include "platform/fatal.h"

#include "platform/unique_handle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void fatal_error(const char* message) {
    std::puts(message);
    std::exit(2);
}

void fatal_system_error(const char* message, DWORD error_code) {
    UniqueLocal<char*> text;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    const DWORD length = FormatMessageA(flags, nullptr, error_code, 1033,
                                        reinterpret_cast<char*>(text.put()), 0, nullptr);
    if (length != 0 && text) {
        std::size_t end = std::strlen(text.get());
        // System texts end in a line break, which would push the closing bracket onto a line of
        // its own.
        while (end > 0 && (text.get()[end - 1] == '\r' || text.get()[end - 1] == '\n')) {
            text.get()[--end] = '\0';
        }
    }
    std::fprintf(stderr, "%s ([Error %ld] %s)\n", message, static_cast<long>(error_code),
                 length != 0 && text ? text.get() : "(null)");
    // std::exit does not unwind this frame, so the system-allocated text is released by hand.
    text.reset();
    std::exit(2);
}
