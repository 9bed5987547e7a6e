/*
 * Finds the embedded payload by its section's name, checks the tag and the stored length, and
 * returns a view into image that lasts only as long as those bytes.
 */
#include "tool/pe/payload_section.h"

#include "common/image_sections.h"
#include "common/little_endian.h"
#include "tool/pe/pe_image.h"

bool find_payload_in_executable(std::string_view image, std::string_view& payload,
                                std::string& error) {
    std::string_view section;
    if (!find_pe_section(image, payload_section_name, section, error)) {
        // Only a missing section is reworded; other errors pass through. This depends on the
        // wording that find_pe_section uses.
        if (error.rfind("no section", 0) == 0) {
            error = "a Windows executable without a payload";
        }
        return false;
    }
    const std::string_view tag(payload_section_tag, sizeof payload_section_tag);
    const std::size_t header_size = sizeof(ImageSectionHeader);
    if (section.size() < header_size || section.substr(0, tag.size()) != tag ||
        read_le(section, tag.size(), 8) > section.size() - header_size) {
        error = "the payload section is damaged";
        return false;
    }
    payload =
        section.substr(header_size, static_cast<std::size_t>(read_le(section, tag.size(), 8)));
    return true;
}
