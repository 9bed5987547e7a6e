/*
 * Lists or verifies the records of a payload, bare or inside a launcher executable. Both commands
 * load the file, read its records and print a summary, but treat damage differently: list prints
 * the records it has before it refuses, verify prints only the refusal. A failed load_payload has
 * already printed its message, so both return exit_refused without calling refuse again.
 */
#include "tool/cli/commands.h"

#include "tool/cli/command_output.h"
#include "tool/cli/payload_input.h"
#include "tool/payload/payload_listing.h"

#include <cstdio>
#include <vector>

int list_command(const std::string& path) {
    std::string data;
    std::string_view payload;
    if (!load_payload(path, data, payload)) {
        return exit_refused;
    }
    std::vector<ListedRecord> records;
    PayloadCheck check;
    std::string error;
    const bool complete = read_payload_records(payload, records, error, &check);
    for (const ListedRecord& record : records) {
        std::printf("%12llu  %s\n", static_cast<unsigned long long>(record.size),
                    record.name.c_str());
    }
    if (!complete) {
        // Pushes out the buffered record lines, so that they come before the refusal.
        std::fflush(stdout);
        return refuse(path + ": " + error);
    }
    const PackedCounts counts = listed_counts(records);
    std::string files = count_of_files(counts.files);
    if (counts.added_files > 0) {
        files += ", and the --run runner's " + count_of_files(counts.added_files) + ", " +
                 std::to_string(counts.added_bytes) + " bytes";
    }
    std::printf("%12llu  (%s; payload of %zu bytes)\n",
                static_cast<unsigned long long>(counts.file_bytes), files.c_str(), payload.size());
    return 0;
}

int verify_command(const std::string& path) {
    std::string data;
    std::string_view payload;
    if (!load_payload(path, data, payload)) {
        return exit_refused;
    }
    std::vector<ListedRecord> records;
    PayloadCheck check;
    std::string error;
    if (!read_payload_records(payload, records, error, &check)) {
        return refuse(path + ": damaged: " + error);
    }
    const std::string contents = listed_files_text(listed_counts(records));
    // Frames without a checksum are no failure: the records were read, so the result is still 0,
    // but the message says what could go unnoticed.
    if (check.checked_frames == check.frames) {
        std::printf("%s: intact (%s; every frame's checksum matches)\n", path.c_str(),
                    contents.c_str());
    } else {
        const std::size_t unchecked = check.frames - check.checked_frames;
        // With 5 frames of which 3 were checked, unchecked is 2 and the text becomes "2 of its 5
        // frames carry no checksum"; a payload of one frame gets "its frame carries" instead.
        const std::string which = check.frames == 1
                                      ? "its frame carries"
                                      : std::to_string(unchecked) + " of its " +
                                            std::to_string(check.frames) + " frames carry";
        std::printf("%s: decodes (%s), but %s no checksum: damage inside %s would go unnoticed\n",
                    path.c_str(), contents.c_str(), which.c_str(), unchecked == 1 ? "it" : "them");
    }
    return 0;
}
