#pragma once
// The payload that a built launcher executable carries in its payload section.

#include <string>
#include <string_view>

// Finds the payload in the image of a launcher executable: the contents of its payload section
// (common/image_sections.h), wholly inside that section's file data. False with a message when
// the image is not a PE executable or holds no payload.
bool find_payload_in_executable(std::string_view image, std::string_view& payload,
                                std::string& error);
