/*
 * Turns counts and sizes into the text that commands print. packed_counts and listed_counts split
 * records into the user's files and the runner's, one from records about to be packed and the
 * other from records read back. packed_text and listed_files_text then word the resulting
 * PackedCounts.
 */
#include "tool/cli/command_output.h"

#include "common/run_program_records.h"
#include "tool/cli/options.h"
#include "tool/folder/runner_records.h"

#include <cstdio>

int refuse(const std::string& message) {
    std::fprintf(stderr, "bruvik-onefile: %s\n", message.c_str());
    return exit_refused;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::string seconds_since(std::chrono::steady_clock::time_point start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return text;
}

std::string count_of_files(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

std::string packed_text(const PackedCounts& counts, std::uint64_t payload_bytes) {
    std::string text = count_of_files(counts.files) + ", " + megabytes(counts.file_bytes);
    if (counts.added_files > 0) {
        text += ", and the --run runner's " + count_of_files(counts.added_files) + ", " +
                megabytes(counts.added_bytes) + ",";
    }
    text += " packed into " + megabytes(payload_bytes);
    const std::uint64_t input_bytes = counts.file_bytes + counts.added_bytes;
    // A folder of empty files has no share to show, and the test keeps the division from a zero
    // divisor. 10 MB packed from 40 MB gives 25.0%.
    if (input_bytes > 0) {
        char share[32];
        std::snprintf(share, sizeof share, ", %.1f%%",
                      100.0 * static_cast<double>(payload_bytes) /
                          static_cast<double>(input_bytes));
        text += share;
    }
    return text;
}

PackedCounts packed_counts(const std::vector<PayloadRecord>& records, bool run,
                           std::uint64_t input_bytes) {
    PackedCounts counts;
    for (const PayloadRecord& record : records) {
        // Without --run, a user's file that bears a runner record's name counts as the user's.
        const bool added = run && is_runner_record(record.name);
        counts.files += added ? 0 : 1;
        counts.added_files += added ? 1 : 0;
        counts.added_bytes += added ? record.size : 0;
    }
    // input_bytes must be the sum over these same records, or the unsigned subtraction would wrap.
    counts.file_bytes = input_bytes - counts.added_bytes;
    return counts;
}

PackedCounts listed_counts(const std::vector<ListedRecord>& records) {
    // The first pass only decides whether the payload was packed with --run, since that depends on
    // the whole list; the second pass does the counting.
    std::size_t runner_records = 0;
    for (const ListedRecord& record : records) {
        runner_records += is_runner_record(record.units) ? 1 : 0;
    }
    // The empty test comes first because records[0] needs a record. If either sign is absent,
    // every record counts as the user's.
    const bool run =
        !records.empty() && records[0].name == run_library_record_name && runner_records == 2;
    PackedCounts counts;
    for (const ListedRecord& record : records) {
        const bool added = run && is_runner_record(record.units);
        counts.files += added ? 0 : 1;
        counts.file_bytes += added ? 0 : record.size;
        counts.added_files += added ? 1 : 0;
        counts.added_bytes += added ? record.size : 0;
    }
    return counts;
}

std::string listed_files_text(const PackedCounts& counts) {
    std::string text =
        count_of_files(counts.files) + ", " + std::to_string(counts.file_bytes) + " bytes";
    if (counts.added_files > 0) {
        text += ", and the --run runner's " + count_of_files(counts.added_files) + ", " +
                std::to_string(counts.added_bytes) + " bytes";
    }
    return text;
}
