#pragma once
// The harness's measuring: programs started and timed the way the launcher starts its child,
// their memory peaks, the series of samples and their statistics, and the file-system facts the
// harness checks between runs.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

// Process starts are short and noisy: each round makes this many of each.
constexpr int process_start_repeats = 3;

// Reports what failed with the last system error and ends the harness with 1.
[[noreturn]] void fail(const char* what);

std::wstring own_directory();
std::wstring temp_directory();
bool directory_exists(const std::wstring& path);
int count_run_directories(const std::wstring& temp);
// Waits, untimed, until temp holds at most count run directories again: a run that hands its
// removal to a cleaner exits before its directory is gone, and the next measurement must not
// share the machine with that removal. Fails after a minute.
void wait_for_run_directories(const std::wstring& temp, int count);
std::uint64_t file_size(const std::wstring& path);

struct MemoryPeaks {
    std::uint64_t working_set = 0;
    std::uint64_t private_bytes = 0;
    bool read = false;
};

struct ProcessRun {
    double ms = 0;
    DWORD exit_code = 0;
    MemoryPeaks peaks;
    // Its start failed with Wine's ERROR_INTERNAL_ERROR and was made again: the time holds the
    // pause between the attempts.
    bool retried = false;
};

// Starts the program as the launcher starts its child: inherited standard handles, the same
// creation flags. With watch_memory the wait polls the process's counters every millisecond
// (the peaks are only readable while it lives); otherwise it is one plain wait.
ProcessRun run_program(const std::wstring& program, const std::wstring& arguments,
                       bool watch_memory = false);

// A launcher run with the counters watched: the parent's read by this process while it lives,
// the child's written by run_code into report.
ProcessRun run_watched_launcher(const std::wstring& launcher, const std::wstring& report,
                                MemoryPeaks& child);

// The starts that Wine failed and that were made again, over the whole harness.
long retried_process_starts();

struct Series {
    const char* label = "";
    std::vector<double> samples = {};

    double median() const;
    double min() const;
    double max() const;
};

} // namespace harness
