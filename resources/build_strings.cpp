// The build-time strings of an executable linked in this tree (bruvik_set_build_strings), in the
// strings section that the build tool otherwise adds (common/image_sections.h), from the
// generated build_config.h that also fills the version resource.
#include "common/image_sections.h"

#include "build_config.h"

#define WIDE_(text) L"" text
#define WIDE(text) WIDE_(text)

namespace {

// company, product, version, file version, product version, each closed by its NUL (the last
// one by the literal's own).
constexpr wchar_t strings[] = WIDE(BUILD_COMPANY) L"\0" WIDE(BUILD_PRODUCT) L"\0" WIDE(
    BUILD_VERSION) L"\0" WIDE(BUILD_VERSION) L"\0" WIDE(BUILD_VERSION);

struct StringsSection {
    ImageSectionHeader header;
    wchar_t text[sizeof strings / sizeof strings[0]];
};

constexpr StringsSection make_section() {
    StringsSection section{};
    for (std::size_t i = 0; i < sizeof section.header.tag; ++i) {
        section.header.tag[i] = strings_section_tag[i];
    }
    section.header.length = sizeof strings;
    for (std::size_t i = 0; i < sizeof strings / sizeof strings[0]; ++i) {
        section.text[i] = strings[i];
    }
    return section;
}

// Kept although nothing refers to it: the launcher finds it by the section's name, the one of
// strings_section_name.
[[gnu::section(".bstr"), gnu::used]] const StringsSection build_strings_section = make_section();

} // namespace
