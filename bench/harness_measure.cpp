/*
 * Starts programs and times them from just before process creation until they have ended, and
 * supplies the paths, sizes and statistics used around those runs. In a watched launcher run the
 * parent's memory peaks are polled from here, while the child's come back through a report file
 * named in an environment variable. A start that fails ends the harness through fail instead of
 * returning a sample. That variable belongs to the whole process, so a watched run must not
 * overlap another run.
 */
#include "bench/harness_measure.h"

#include "bench/clock.h"
#include "platform/process_start.h"

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace harness {

// The error number is whatever the thread's last error holds, so it means something only when a
// system call has just failed; for a decoding failure the text alone counts.
void fail(const char* what) {
    std::fprintf(stderr, "bench_harness: %s (error %lu)\n", what,
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
}

std::wstring own_directory() {
    wchar_t path[4096];
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    // On truncation the call returns the buffer size, so a length of 4096 means a cut path, not a
    // full one.
    if (length == 0 || length >= 4096) {
        fail("GetModuleFileNameW");
    }
    std::wstring text(path, length);
    return text.substr(0, text.rfind(L'\\'));
}

std::wstring temp_directory() {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, path);
    if (length == 0 || length > MAX_PATH) {
        fail("GetTempPathW");
    }
    std::wstring text(path, length);
    // GetTempPathW ends its path with a backslash. It is dropped because callers add their own
    // separator, as count_run_directories does.
    if (text.back() == L'\\') {
        text.pop_back();
    }
    return text;
}

bool directory_exists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int count_run_directories(const std::wstring& temp) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((temp + L"\\onefile_*").c_str(), &found);
    // No match is reported as a failed search, so it counts as zero.
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    int count = 0;
    do {
        ++count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

void wait_for_run_directories(const std::wstring& temp, int count) {
    for (int poll = 0; count_run_directories(temp) > count; ++poll) {
        // 12000 polls of at least 5 ms each make the minute: 12000 x 5 ms = 60 s.
        if (poll == 12000) {
            fail("a run directory was still there a minute after its run");
        }
        Sleep(5);
    }
}

std::uint64_t file_size(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        fail("GetFileAttributesExW");
    }
    // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

namespace {

// The system's counters are peaks already, so each later reading replaces the earlier one or
// equals it. A failed reading leaves the values gathered so far, and read stays false until one
// succeeds.
void take_peaks(HANDLE process, MemoryPeaks& peaks) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(process, &counters, sizeof counters)) {
        peaks.working_set = std::max<std::uint64_t>(peaks.working_set, counters.PeakWorkingSetSize);
        peaks.private_bytes =
            std::max<std::uint64_t>(peaks.private_bytes, counters.PeakPagefileUsage);
        peaks.read = true;
    }
}

} // namespace

ProcessRun run_program(const std::wstring& program, const std::wstring& arguments,
                       bool watch_memory) {
    // The quotes keep a program path with spaces together as the first argument.
    std::wstring command_line = L"\"" + program + L"\"";
    if (!arguments.empty()) {
        command_line += L" " + arguments;
    }
    STARTUPINFOW startup = startup_with_own_standard_handles();
    PROCESS_INFORMATION created{};
    ProcessRun run;
    const long retries_before = process_start_retries();
    const double start = now_ms();
    if (!create_process_retrying(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                 NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &created)) {
        fail("CreateProcessW");
    }
    // The counter covers the whole process, so only its change across this call tells whether this
    // start was retried.
    run.retried = process_start_retries() != retries_before;
    if (run.retried) {
        std::fprintf(stderr, "bench_harness: the start of %ls was retried\n", program.c_str());
    }
    if (watch_memory) {
        // The 1 ms wait is also the polling interval, and the loop ends as soon as the process
        // does.
        while (WaitForSingleObject(created.hProcess, 1) == WAIT_TIMEOUT) {
            take_peaks(created.hProcess, run.peaks);
        }
        take_peaks(created.hProcess, run.peaks);
    } else {
        WaitForSingleObject(created.hProcess, INFINITE);
    }
    // The clock is read before the exit code and the handles, which keeps that work out of the
    // sample.
    run.ms = now_ms() - start;
    GetExitCodeProcess(created.hProcess, &run.exit_code);
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    return run;
}

ProcessRun run_watched_launcher(const std::wstring& launcher, const std::wstring& report,
                                MemoryPeaks& child) {
    // A report left by an earlier run would otherwise pass for this one's if the child wrote none.
    DeleteFileW(report.c_str());
    SetEnvironmentVariableW(L"BENCH_MEMORY_REPORT", report.c_str());
    const ProcessRun run = run_program(launcher, L"", true);
    // The started processes inherit the variable, so it must be gone before the next run, or
    // run_code would write a report inside a timed run.
    SetEnvironmentVariableW(L"BENCH_MEMORY_REPORT", nullptr);
    unsigned long long working_set = 0, private_bytes = 0, bulk = 0;
    if (FILE* file = _wfopen(report.c_str(), L"r")) {
        // All three numbers must be there for the line to count as complete; the third is then
        // dropped. Otherwise child keeps what the caller passed in.
        if (std::fscanf(file, "%llu %llu %llu", &working_set, &private_bytes, &bulk) == 3) {
            child = {working_set, private_bytes, true};
        }
        std::fclose(file);
    }
    DeleteFileW(report.c_str());
    return run;
}

long retried_process_starts() {
    return process_start_retries();
}

// Sorts a copy, so samples keep their order. An even count averages the middle two: 1, 2, 4, 9
// gives 3. This method, min and max need at least one sample.
double Series::median() const {
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

double Series::min() const {
    return *std::min_element(samples.begin(), samples.end());
}

double Series::max() const {
    return *std::max_element(samples.begin(), samples.end());
}

} // namespace harness
