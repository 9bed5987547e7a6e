#include "tool/cli/commands.h"

#include "tool/cli/command_output.h"
#include "tool/cli/payload_input.h"
#include "tool/folder/extracted_folder.h"
#include "tool/payload/payload_listing.h"
#include "tool/text_conversion.h"

#include <cstdio>
#include <vector>

int extract_command(const Options& options) {
    const std::string& path = options.positional[0];
    std::string data;
    std::string_view payload;
    if (!load_payload(path, data, payload)) {
        return exit_refused;
    }
    // The whole payload is checked before anything is written, its names by the launcher's
    // rule included, so that a damaged one leaves nothing behind and no name leads outside.
    std::vector<ListedRecord> records;
    std::string error;
    if (!read_payload_records(payload, records, error)) {
        return refuse(path + ": damaged: " + error);
    }
    if (!extract_payload(payload, utf8_path(options.output), error)) {
        return refuse(error);
    }
    std::printf("bruvik-onefile: wrote %s (%s)\n", options.output.c_str(),
                listed_files_text(listed_counts(records)).c_str());
    return 0;
}
