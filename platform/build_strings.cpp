#include "platform/build_strings.h"

#include "common/image_sections.h"
#include "platform/own_image.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace {

const wchar_t* strings[build_string_count];
// Whichever thread asks first reads them; the others wait for it.
INIT_ONCE strings_read = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK read_build_strings(PINIT_ONCE, PVOID, PVOID*) {
    const unsigned char* contents = nullptr;
    std::uint64_t length = 0;
    if (!find_own_image_section(strings_section_name, strings_section_tag, &contents, &length)) {
        for (const wchar_t*& text : strings) {
            text = L"";
        }
        return TRUE;
    }
    // A section starts at the image's section alignment and its header is 16 bytes long, so the
    // units are aligned.
    const auto* units = reinterpret_cast<const wchar_t*>(contents);
    const std::uint64_t count = length / sizeof(wchar_t);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < build_string_count; ++i) {
        // An image of an older tool ends after the required strings.
        if (i >= required_build_string_count && at == count) {
            strings[i] = L"";
            continue;
        }
        strings[i] = units + at;
        while (at < count && units[at] != L'\0') {
            ++at;
        }
        // Only a damaged executable lacks a terminator.
        if (at == count) {
            std::abort();
        }
        ++at;
    }
    return TRUE;
}

} // namespace

const wchar_t* build_string(BuildString which) {
    InitOnceExecuteOnce(&strings_read, read_build_strings, nullptr, nullptr);
    return strings[static_cast<int>(which)];
}
