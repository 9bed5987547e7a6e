#pragma once
// The build-time strings of this executable, read from its strings section, which the build
// tool writes (common/image_sections.h). An executable without that section has empty strings.

enum class BuildString {
    company,
    product,
    version,
    file_version,
    product_version,
    target_template,
    payload_id,
};

// Read on first use, by whichever thread comes first, and kept for the process; the text stays
// where the loader mapped it.
const wchar_t* build_string(BuildString which);
