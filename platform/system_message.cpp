/*
 * Fetches the message once, at construction, into a buffer the object owns, so a pointer from
 * text() must not outlive it.
 */
#include "platform/system_message.h"

#include <cstring>

SystemMessage::SystemMessage(DWORD code) {
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    length_ = FormatMessageA(flags, nullptr, code, 1033, reinterpret_cast<char*>(text_.put()), 0,
                             nullptr);
    if (length_ != 0 && text_) {
        std::size_t end = std::strlen(text_.get());
        // Cuts from the end only: "Failed.\r\n" becomes "Failed.", and inner line breaks stay.
        while (end > 0 && (text_.get()[end - 1] == '\r' || text_.get()[end - 1] == '\n')) {
            text_.get()[--end] = '\0';
        }
    }
}

const char* SystemMessage::text() const {
    return length_ != 0 && text_ ? text_.get() : "(null)";
}
