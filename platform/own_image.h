#pragma once
// The sections that the build tool added to this process's executable, read where the loader
// mapped them (common/image_sections.h).

#include <cstdint>

// Finds the section called name whose data begins with an ImageSectionHeader carrying tag, and
// gives the contents after that header. False when the image has no such section or its header
// claims more than the section holds.
bool find_own_image_section(const char (&name)[8], const char (&tag)[8],
                            const unsigned char** contents, std::uint64_t* length);
