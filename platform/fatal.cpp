#include "platform/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void fatal_error(const char* message) {
    std::puts(message);
    std::exit(2);
}

void fatal_system_error(const char* message, DWORD error_code) {
    char* text = nullptr;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    const DWORD length = FormatMessageA(flags, nullptr, error_code, 1033,
                                        reinterpret_cast<char*>(&text), 0, nullptr);
    if (length != 0 && text != nullptr) {
        std::size_t end = std::strlen(text);
        while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) {
            text[--end] = '\0';
        }
    }
    std::fprintf(stderr, "%s ([Error %ld] %s)\n", message, static_cast<long>(error_code),
                 length != 0 && text != nullptr ? text : "(null)");
    LocalFree(text);
    std::exit(2);
}
