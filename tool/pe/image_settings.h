#pragma once
// What a built launcher executable carries besides its payload, read back for `info`: its
// subsystem, the build-time strings of its strings section and the --run-args of its
// run-arguments section (common/image_sections.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ImageSettings {
    std::uint16_t subsystem = 0;
    // UTF-8. An image written before the template and the identity were carried has them empty.
    std::string company;
    std::string product;
    std::string version;
    std::string target_template; // empty: the launcher's default
    std::string payload_id;
    // The run-arguments section's text, which the runner takes in place of the settings
    // record's; none when the image has no such section.
    std::optional<std::string> run_arguments;
};

// Reads the settings of the executable image. False with a one-line message when it has no
// strings section or one of another form.
bool read_image_settings(std::string_view image, ImageSettings& settings, std::string& error);
