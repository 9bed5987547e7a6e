/*
 * Walks the section table of the running executable in memory and hands out a pointer into the
 * mapped image, so nothing is copied and the caller has nothing to free.
 */
#include "platform/own_image.h"

#include "common/image_sections.h"

#include <windows.h>

#include <cstring>

bool find_own_image_section(const char (&name)[8], const char (&tag)[8],
                            const unsigned char** contents, std::uint64_t* length) {
    // The headers are the loader's own view of this executable: they were checked when it was
    // mapped.
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        // All eight bytes count, because a section name that fills the field has no terminator.
        if (std::memcmp(section->Name, name, sizeof name) != 0) {
            continue;
        }
        const std::uint64_t size = section->Misc.VirtualSize;
        if (size < sizeof(ImageSectionHeader)) {
            return false;
        }
        ImageSectionHeader header;
        std::memcpy(&header, base + section->VirtualAddress, sizeof header);
        // The size check above keeps this subtraction from wrapping: with 100 bytes behind the
        // header, a length of 100 passes and 101 fails.
        if (std::memcmp(header.tag, tag, sizeof tag) != 0 ||
            header.length > size - sizeof(ImageSectionHeader)) {
            return false;
        }
        *contents = base + section->VirtualAddress + sizeof(ImageSectionHeader);
        *length = header.length;
        return true;
    }
    // Reached only when no section has the name; the first one that has it decides the result.
    return false;
}
