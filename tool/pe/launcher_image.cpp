/*
 * Builds a launcher in memory from the SDK's prebuilt one and writes it out in one go. The inputs
 * are read first, then the resource, strings, optional and payload sections are appended, and the
 * headers are completed last. The order matters: the resource tree is built for the address of the
 * next section, so it has to be the first one added, and the checksum has to follow every other
 * change. The output is opened only once the whole image is ready.
 */
#include "tool/pe/launcher_image.h"

#include "common/image_sections.h"
#include "tool/little_endian_writing.h"
#include "tool/pe/pe_image.h"
#include "tool/pe/resource_section.h"
#include "tool/pe/sdk.h"
#include "tool/sha256.h"
#include "tool/text_conversion.h"
#include "tool/whole_file.h"

#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Lays out what section_contents and find_payload_in_executable expect: an 8-byte tag, the length
// in 8 bytes, then the contents. Five bytes of contents give 21 bytes.
std::string section_data(const char (&tag)[8], const std::string& contents) {
    std::string data(tag, sizeof tag);
    append_le(data, contents.size(), 8);
    data += contents;
    return data;
}

// text (UTF-8) as UTF-16LE, closed by a 0x0000 unit.
std::string terminated_units(const std::string& text) {
    std::string contents;
    std::u16string units;
    utf8_to_utf16(text, units);
    for (char16_t unit : units) {
        append_le(contents, unit, 2);
    }
    // Written for an empty text too, so that it keeps its place in a list: "A" gives 41 00 00 00
    // and "" gives 00 00.
    append_le(contents, 0, 2);
    return contents;
}

} // namespace

// What names one payload's files wherever they are unpacked: a rebuilt payload of the same
// version has another.
std::string payload_identity(const std::string& payload) {
    static const char digits[] = "0123456789abcdef";
    const auto digest = sha256(payload);
    std::string identity;
    // Sixteen digest bytes give 32 digits, the high half of each byte first, so 0xA7 becomes "a7".
    for (std::size_t i = 0; i < 16; ++i) {
        identity += digits[digest[i] >> 4];
        identity += digits[digest[i] & 15];
    }
    return identity;
}

namespace {

// The build-time strings in the launcher's order: company, product, version, file version,
// product version (the last three the same text), target template, payload identity.
std::string strings_contents(const LauncherInputs& inputs, const std::string& payload) {
    std::string contents;
    const std::string identity = payload_identity(payload);
    // The repeated version keeps the later texts at the places where read_image_settings looks for
    // them, the template at index 5 and the identity at index 6.
    for (const std::string* text :
         {&inputs.company, &inputs.product, &inputs.version, &inputs.version, &inputs.version,
          &inputs.target_template, &identity}) {
        contents += terminated_units(*text);
    }
    return contents;
}

// The environment section's contents: each NAME=VALUE closed by its terminator, in order.
std::string environment_contents(const std::vector<std::string>& environment) {
    std::string contents;
    for (const std::string& entry : environment) {
        contents += terminated_units(entry);
    }
    return contents;
}

bool read_input(const fs::path& path, const char* what, std::string& contents, std::string& error) {
    std::error_code code;
    // With an error code the check does not throw: a path that is missing or cannot be examined
    // counts as no regular file and gets the same message as a failed read.
    if (!fs::is_regular_file(path, code) || !read_file(path, contents)) {
        error = std::string("cannot read ") + what + " " + path.string();
        return false;
    }
    return true;
}

} // namespace

bool write_launcher(const fs::path& sdk, const LauncherInputs& inputs, const fs::path& output,
                    std::string& identity, std::string& error) {
    VersionStrings version;
    // Parsed before any file is read, because the version resource needs the four numbers as well
    // as the text.
    if (!parse_version(inputs.version, version.numbers)) {
        error = "malformed version '" + inputs.version + "'";
        return false;
    }
    version.company = inputs.company;
    version.description = inputs.description;
    version.file_version = inputs.version;
    version.internal_name = inputs.file_name;
    version.original_filename = inputs.file_name;
    version.product = inputs.product;

    const fs::path launcher = sdk / (inputs.console ? sdk_console_launcher : sdk_gui_launcher);
    std::string launcher_bytes;
    std::string manifest;
    std::string icon;
    std::string payload;
    if (!read_input(launcher, "the launcher", launcher_bytes, error) ||
        !read_input(sdk / sdk_manifest, "the manifest", manifest, error) ||
        !read_input(inputs.icon.empty() ? sdk / sdk_default_icon : inputs.icon, "the icon", icon,
                    error) ||
        !read_input(inputs.payload, "the payload", payload, error)) {
        return false;
    }
    // Set before the image is built, so the caller may find it filled even when a later step
    // fails.
    identity = payload_identity(payload);
    PeImage image;
    if (!read_pe_image(std::move(launcher_bytes), image, error)) {
        error = "the SDK's launcher " + launcher.string() + ": " + error;
        return false;
    }

    std::string resources;
    // Resource data entries hold addresses relative to the image, not to their section, so the
    // tree has to know where it will be placed.
    const std::uint32_t resource_address = next_section_address(image);
    if (!resource_section(manifest, icon, version_resource(version), resource_address, resources,
                          error)) {
        return false;
    }
    const char resource_name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
    // The chain stops at the first failure. Run arguments that are present but empty still get a
    // section, while an empty environment gets none.
    if (!add_section(image, resource_name, resources, section_read_only_data, error) ||
        !add_section(image, strings_section_name,
                     section_data(strings_section_tag, strings_contents(inputs, payload)),
                     section_read_only_data, error) ||
        (inputs.run_arguments && !add_section(image, run_arguments_section_name,
                                              section_data(run_arguments_section_tag,
                                                           terminated_units(*inputs.run_arguments)),
                                              section_read_only_data, error)) ||
        (!inputs.environment.empty() &&
         !add_section(
             image, environment_section_name,
             section_data(environment_section_tag, environment_contents(inputs.environment)),
             section_read_only_data, error)) ||
        !add_section(image, payload_section_name, section_data(payload_section_tag, payload),
                     section_read_only_data, error)) {
        error = "the SDK's launcher " + launcher.string() + ": " + error;
        return false;
    }
    // Windows finds resources through this directory entry, not through the section's name. The
    // size is the one without padding.
    set_data_directory(image, resource_directory_index, resource_address,
                       static_cast<std::uint32_t>(resources.size()));
    finish_pe_image(image);

    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(image.bytes.data(), static_cast<std::streamsize>(image.bytes.size()));
    // Closing flushes what is still buffered, so a write that fails only now also shows in the
    // test below.
    out.close();
    if (!out) {
        error = "cannot write " + output.string();
        return false;
    }
    return true;
}
