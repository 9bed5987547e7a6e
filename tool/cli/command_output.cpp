#include "tool/cli/command_output.h"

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

std::string packed_text(std::size_t file_count, std::uint64_t file_bytes, std::uint64_t added_bytes,
                        std::uint64_t payload_bytes) {
    std::string text = count_of_files(file_count) + ", " + megabytes(file_bytes);
    if (added_bytes > 0) {
        text += ", and the --run runner's " + megabytes(added_bytes) + ",";
    }
    text += " packed into " + megabytes(payload_bytes);
    const std::uint64_t input_bytes = file_bytes + added_bytes;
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
        const bool added = run && is_runner_record(record.name);
        counts.files += added ? 0 : 1;
        counts.added_bytes += added ? record.size : 0;
    }
    counts.file_bytes = input_bytes - counts.added_bytes;
    return counts;
}
