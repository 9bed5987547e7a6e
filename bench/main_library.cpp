// The benchmark application's main library. run_code returns at once, so a run of the packed
// executable measures the launcher alone. When BENCH_MEMORY_REPORT names a file, it first writes
// the process's peak memory counters there: the child's own view, which its parent cannot read
// once the child has ended.

#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <cstdio>

#ifdef BENCH_MAIN_BULK
// The bytes of a large library, carried so that main.dll is as large as a real main library.
extern "C" const unsigned char bench_main_bulk[];
extern "C" const std::uint64_t bench_main_bulk_size;
#endif

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) {
    wchar_t report_path[1024];
    const DWORD length = GetEnvironmentVariableW(L"BENCH_MEMORY_REPORT", report_path, 1024);
    if (length == 0 || length >= 1024) {
        return 0;
    }
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
        return 1;
    }
    std::uint64_t bulk_size = 0;
#ifdef BENCH_MAIN_BULK
    bulk_size = bench_main_bulk_size;
#endif
    FILE* report = _wfopen(report_path, L"w");
    if (report == nullptr) {
        return 1;
    }
    std::fprintf(report, "%llu %llu %llu\n",
                 static_cast<unsigned long long>(counters.PeakWorkingSetSize),
                 static_cast<unsigned long long>(counters.PeakPagefileUsage),
                 static_cast<unsigned long long>(bulk_size));
    std::fclose(report);
    return 0;
}
