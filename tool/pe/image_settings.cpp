/*
 * Reads back the settings that a built launcher carries. Each section's header is checked, the
 * counted contents are cut out, and these are split into texts at their zero units. The strings
 * section is required and ends the read when it fails, while problems with the run-arguments
 * section only leave that setting unset. Views are taken into the caller's image and only the
 * decoded texts are copied.
 */
#include "tool/pe/image_settings.h"

#include "common/image_sections.h"
#include "common/little_endian.h"
#include "tool/pe/pe_image.h"
#include "tool/pe/program_image.h"
#include "tool/text_conversion.h"

#include <vector>

namespace {

// The contents of the section called name after its header, when its tag is tag.
bool section_contents(std::string_view image, const char (&name)[8], const char (&tag)[8],
                      std::string_view& contents, std::string& error) {
    std::string_view section;
    if (!find_pe_section(image, name, section, error)) {
        return false;
    }
    const std::size_t header_size = sizeof(ImageSectionHeader);
    // The size test comes first because the tag and the 8-byte length are read from the header.
    // Comparing the length with what is left, without adding to it, keeps a huge stored value from
    // wrapping.
    if (section.size() < header_size || section.substr(0, sizeof tag) != std::string_view(tag, 8) ||
        read_le(section, sizeof tag, 8) > section.size() - header_size) {
        error = "the " + std::string(name, 5) + " section is damaged";
        return false;
    }
    contents = section.substr(header_size, static_cast<std::size_t>(read_le(section, 8, 8)));
    return true;
}

// The UTF-16LE texts of contents, each closed by a 0x0000 unit, as UTF-8; false when the last
// one is not closed.
bool terminated_texts(std::string_view contents, std::vector<std::string>& texts) {
    std::u16string text;
    for (std::size_t at = 0; at + 1 < contents.size(); at += 2) {
        const auto unit = static_cast<char16_t>(read_le(contents, at, 2));
        if (unit == 0) {
            texts.push_back(utf16_to_utf8(text));
            text.clear();
        } else {
            text.push_back(unit);
        }
    }
    // Leftover text means a missing terminator, and an odd size means half a unit at the end.
    // Empty contents pass and give no texts.
    return text.empty() && contents.size() % 2 == 0;
}

} // namespace

bool read_image_settings(std::string_view image, ImageSettings& settings, std::string& error) {
    settings = ImageSettings();
    settings.subsystem = inspect_image(image).subsystem;
    std::string_view contents;
    std::vector<std::string> strings;
    if (!section_contents(image, strings_section_name, strings_section_tag, contents, error) ||
        !terminated_texts(contents, strings) || strings.size() < required_build_string_count) {
        error = error.empty() ? "the build-time strings are damaged" : error;
        return false;
    }
    strings.resize(std::max(strings.size(), build_string_count));
    settings.company = strings[0];
    settings.product = strings[1];
    settings.version = strings[2];
    // Indexes 3 and 4 repeat the version (strings_contents in launcher_image.cpp), so they are
    // skipped.
    settings.target_template = strings[5];
    settings.payload_id = strings[6];
    std::string ignored;
    std::vector<std::string> arguments;
    // One closed but empty text gives an empty value, which differs from none.
    if (section_contents(image, run_arguments_section_name, run_arguments_section_tag, contents,
                         ignored) &&
        terminated_texts(contents, arguments) && arguments.size() == 1) {
        settings.run_arguments = arguments[0];
    }
    return true;
}
