#pragma once
// Reading back what a payload or a built launcher executable carries, for `list`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ListedRecord {
    std::string name; // UTF-8, backslashes between components
    std::uint64_t size = 0;
};

// Finds the payload in the image of a launcher executable: the contents of its payload section
// (common/image_sections.h), wholly inside that section's file data. False with a message when
// the image is not a PE executable or holds no payload.
bool find_payload_in_executable(std::string_view image, std::string_view& payload,
                                std::string& error);

// Decodes a payload and collects its records in order. False with a message when the magic is
// wrong or the stream is damaged or ends early; records then holds those read before.
bool read_payload_records(std::string_view payload, std::vector<ListedRecord>& records,
                          std::string& error);
