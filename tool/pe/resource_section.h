#pragma once
// The .rsrc section of a launcher executable, written by the tool itself: the application
// manifest, the icon group with its images, and the version information.

#include <cstdint>
#include <string>

struct VersionStrings {
    // UTF-8, each of them checked before.
    std::string company;
    std::string description;
    std::string file_version; // A.B.C.D, also the product version
    std::string internal_name;
    std::string original_filename;
    std::string product;
    unsigned numbers[4] = {}; // the parts of file_version
};

// The version information block (VS_VERSIONINFO): the fixed-info block with the version numbers,
// the seven strings in the U.S. English, Unicode table (040904B0), and the translation entry.
std::string version_resource(const VersionStrings& strings);

// The section's bytes for a section placed at address (its entries hold addresses): the
// resource tree of the manifest (RT_MANIFEST 1), the icon group (RT_GROUP_ICON 1) with its images
// (RT_ICON 1 to N, from the .ico file's bytes) and the version information (RT_VERSION 1), all
// of language 0x0409. False with a message when the icon file is malformed.
bool resource_section(const std::string& manifest, const std::string& icon_file,
                      const std::string& version, std::uint32_t address, std::string& section,
                      std::string& error);
