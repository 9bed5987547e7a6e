// The cached start beside the others, for one tree, in one interleaved run under Wine:
//   direct       the tree's main library loaded from its plain folder by bench_direct_host
//                and run_code called: the floor;
//   per-run      the packed executable with the default template: unpack, child, removal;
//   first cached the executable built with a cache template, its cache folder emptied before
//                (not timed): unpack into a sibling, seal, rename, run in its own process;
//   later cached the same with its cache in place: check the seal, run in its own process.
// Prints one Markdown table row per tree, medians with the fastest and slowest run.
//
//   bench_cache_start.exe --runs N TREE FOLDER PER_RUN.exe CACHED.exe CACHE_FOLDER

#include "bench/harness_measure.h"
#include "platform/remove_tree.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

using namespace harness;

namespace {

RemovalWalk walk;

void empty_cache(const std::wstring& folder) {
    remove_directory_tree(folder.c_str(), walk, removal_helpers);
    if (directory_exists(folder)) {
        fail("the cache folder could not be emptied");
    }
}

std::string cell(const Series& series) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f (%.0f-%.0f)", series.median(), series.min(),
                  series.max());
    return text;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 8 || std::wcscmp(argv[1], L"--runs") != 0) {
        std::fputs("usage: bench_cache_start.exe --runs N TREE FOLDER PER_RUN.exe CACHED.exe "
                   "CACHE_FOLDER\n",
                   stderr);
        return 2;
    }
    const int runs = std::max(3, _wtoi(argv[2]));
    const std::wstring tree = argv[3];
    const std::wstring library = std::wstring(argv[4]) + L"\\main.dll";
    const std::wstring per_run = argv[5];
    const std::wstring cached = argv[6];
    const std::wstring cache_folder = argv[7];
    const std::wstring host = own_directory() + L"\\bench_direct_host.exe";

    const std::wstring temp = temp_directory();
    const int runs_before = count_run_directories(temp);
    Series direct{"direct"}, per_run_start{"per-run"}, first{"first cached"}, later{"later cached"};
    int round = 0;
    const auto timed = [&](Series& series, const std::wstring& program,
                           const std::wstring& arguments) {
        const ProcessRun run = run_program(program, arguments);
        if (run.exit_code != 0) {
            std::fprintf(stderr, "bench_cache_start: %ls exited with %lu\n", program.c_str(),
                         static_cast<unsigned long>(run.exit_code));
            std::exit(1);
        }
        if (round > 0 && !run.retried) {
            series.samples.push_back(run.ms);
        }
    };
    std::vector<std::function<void()>> steps = {
        [&] { timed(direct, host, L"\"" + library + L"\""); },
        [&] {
            timed(per_run_start, per_run, L"");
            wait_for_run_directories(temp, runs_before);
        },
        [&] {
            empty_cache(cache_folder);
            timed(first, cached, L"");
        },
        [&] { timed(later, cached, L""); },
    };
    for (round = 0; round <= runs; ++round) {
        std::fprintf(stderr, "bench_cache_start: %ls, round %d of %d\n", tree.c_str(), round, runs);
        for (std::size_t k = 0; k < steps.size(); ++k) {
            steps[(static_cast<std::size_t>(round) + k) % steps.size()]();
        }
    }
    empty_cache(cache_folder);
    std::printf("| %ls | %s | %s | %s | %s | %.2f | %.2f |\n", tree.c_str(), cell(direct).c_str(),
                cell(per_run_start).c_str(), cell(first).c_str(), cell(later).c_str(),
                later.median() / direct.median(), first.median() / per_run_start.median());
    return 0;
}
