/*
 * Prints a report on one payload, given as a bare file or inside a launcher executable. The bytes
 * are loaded first, then the settings of an executable, the records and the run details are read,
 * and the report starts only once these reads have succeeded. What the executable states wins over
 * what its payload carries, for the arguments as for the identity. The helpers above the command
 * turn single values into the text of a row.
 */
#include "tool/cli/commands.h"

#include "common/payload_index.h"
#include "tool/cli/command_output.h"
#include "tool/cli/payload_input.h"
#include "tool/cli/target_description.h"
#include "tool/folder/runner_records.h"
#include "tool/payload/payload_listing.h"
#include "tool/pe/image_settings.h"
#include "tool/pe/launcher_image.h"
#include "tool/pe/program_image.h"

#include <cstdio>
#include <vector>

namespace {

// The label is padded to 13 columns so that the values line up; the longest one used here, "main
// library", has 12 characters.
void line(const char* label, const std::string& value) {
    std::printf("  %-13s %s\n", label, value.c_str());
}

std::string subsystem_text(std::uint16_t subsystem) {
    if (subsystem == subsystem_windows_console) {
        return "console";
    }
    if (subsystem == subsystem_windows_gui) {
        return "GUI";
    }
    return "subsystem " + std::to_string(subsystem);
}

// The payload's form: an index and its frames, or one stream, and what their checksums vouch.
std::string form_text(std::string_view payload, const PayloadCheck& check) {
    // Any status but valid counts as no index, so this text does not tell an absent index from one
    // that was rejected.
    PayloadIndex index;
    const bool indexed = find_payload_index(reinterpret_cast<const unsigned char*>(payload.data()),
                                            payload.size(), index) == PayloadIndexStatus::valid;
    std::string text = std::to_string(payload.size()) +
                       " bytes: " + (indexed ? "an index and " : "no index, ") +
                       std::to_string(check.frames) + (check.frames == 1 ? " frame" : " frames");
    // With 3 frames of which 1 is checked, this test fails and the text ends in "3 frames, 2
    // without a checksum".
    if (check.checked_frames == check.frames) {
        return text + (check.frames == 1 ? " with a checksum" : ", each with a checksum");
    }
    return text + ", " + std::to_string(check.frames - check.checked_frames) +
           " without a checksum";
}

} // namespace

int info_command(const std::string& path) {
    std::string data;
    std::string_view payload;
    if (!load_payload(path, data, payload)) {
        return exit_refused;
    }
    // As load_payload tells them apart.
    const bool executable = data.compare(0, 2, "MZ") == 0;
    // A bare payload leaves these settings as constructed, and the rows that only an executable
    // has are skipped for it.
    ImageSettings settings;
    std::string error;
    if (executable && !read_image_settings(data, settings, error)) {
        return refuse(path + ": " + error);
    }
    std::vector<ListedRecord> records;
    PayloadCheck check;
    PayloadRun run;
    // The run details are read only if the records were, so error holds the message of the first
    // read that failed.
    if (!read_payload_records(payload, records, error, &check) ||
        !read_payload_run(payload, run, error)) {
        return refuse(path + ": damaged: " + error);
    }
    std::printf("%s: %s\n", path.c_str(), executable ? "a launcher executable" : "a payload");
    if (executable) {
        const TemplateValues values{settings.company, settings.product, settings.version};
        line("subsystem", subsystem_text(settings.subsystem));
        line("unpacks", unpack_text(settings.target_template, values, settings.payload_id));
        line("template", settings.target_template.empty()
                             ? std::string(default_target_template) + " (the default)"
                             : settings.target_template);
    }
    if (run.packed_with_run) {
        line("program", run.program + ", started by the --run runner");
        // The test is whether the executable has arguments of its own, not whether they hold text:
        // an empty text of its own still replaces the payload's and shows as "none".
        const std::string& arguments =
            settings.run_arguments ? *settings.run_arguments : run.arguments;
        std::string text = arguments.empty() ? "none" : arguments;
        if (settings.run_arguments) {
            text += " (the executable's own, in place of the payload's " +
                    (run.arguments.empty() ? std::string("none") : run.arguments) + ")";
        }
        line("arguments", text);
    } else {
        line("main library",
             records.empty() ? "none: the payload holds no files" : records[0].name);
    }
    // Without an identity in the settings, as for a bare payload, it is computed from the
    // payload's bytes.
    const std::string identity =
        settings.payload_id.empty() ? payload_identity(std::string(payload)) : settings.payload_id;
    line("payload id", identity);
    line("files", listed_files_text(listed_counts(records)));
    line("payload", form_text(payload, check));
    if (executable) {
        line("company", settings.company);
        line("product", settings.product);
        line("version", settings.version);
    }
    return 0;
}
