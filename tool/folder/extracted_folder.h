#pragma once
// A payload's files written back into a folder, for `extract`: into a temporary folder beside
// the target, renamed to it once every file is written, so that the target appears whole or not
// at all.

#include <filesystem>
#include <string>
#include <string_view>

// Writes the files of payload, which read_payload_records (tool/payload/payload_listing.h) has
// accepted whole, names included, into the new folder target. Each file is made new below the
// temporary folder, by its name's components (folders whose names are one by the names rule,
// common/payload_names.h, are one folder, as on Windows), so nothing lands outside it. False
// with a one-line message when target exists or cannot be made, or a write fails; the temporary
// folder is then removed with what it holds.
bool extract_payload(std::string_view payload, const std::filesystem::path& target,
                     std::string& error);
