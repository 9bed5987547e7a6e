// The cached start beside the others, for one tree, in one interleaved run under Wine:
//   direct       the tree's main library loaded from its plain folder by bench_direct_host
//                and run_code called: the floor;
//   per-run      the packed executable with the default template: unpack, child, removal;
//   first cached the executable built with a cache template, its cache folder emptied before
//                (not timed): unpack into a sibling, seal, rename, run in its own process;
//   later cached the same with its cache in place: check the seal, run in its own process.
// Prints one Markdown table row per tree, medians with the fastest and slowest run. Then, with
// CHECK_ROWS, the check of the later start alone, in this process on the cache in place: the
// tree listed folder by folder and compared with the payload's index (cache_tree_matches, on
// its threads and on one), appended to CHECK_ROWS as a row of its own.
//
//   bench_cache_start.exe --runs N TREE FOLDER PER_RUN.exe CACHED.exe CACHE_FOLDER [CHECK_ROWS]
//   bench_cache_start.exe --check-only CACHED.exe CACHE_FOLDER RUNS

#include "bench/clock.h"
#include "bench/harness_measure.h"
#include "common/image_sections.h"
#include "common/payload_index.h"
#include "common/payload_names.h"
#include "platform/remove_tree.h"
#include "platform/unique_handle.h"
#include "rundir/cache_seal.h"
#include "rundir/cache_tree_check.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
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

// The payload section of a built executable, read from its file: the section table of its PE
// headers gives where the section's bytes lie.
std::string payload_of(const std::wstring& executable) {
    std::ifstream file(executable.c_str(), std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    const auto le = [&image](std::size_t at, int bytes) {
        std::uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) {
            value = value << 8 | static_cast<unsigned char>(image.at(at + i));
        }
        return value;
    };
    const std::size_t headers = le(0x3C, 4);
    const std::size_t sections = le(headers + 6, 2);
    const std::size_t table = headers + 24 + le(headers + 20, 2);
    for (std::size_t i = 0; i < sections; ++i) {
        const std::size_t entry = table + 40 * i;
        if (std::memcmp(image.data() + entry, payload_section_name, 8) == 0) {
            const std::size_t raw = le(entry + 20, 4);
            return image.substr(raw + sizeof(ImageSectionHeader), le(raw + 8, 8));
        }
    }
    fail("the cached executable has no payload section");
}

// The folders that the index's names imply, the tree's own included.
std::size_t folder_count(const PayloadIndex& index) {
    std::set<std::u16string> folders = {u""};
    for (std::uint32_t i = 0; i < index.record_count; ++i) {
        const PayloadIndexRecord record = payload_index_record(index, i);
        std::u16string name;
        for (std::uint32_t unit = 0; unit < record.name_units; ++unit) {
            const char16_t c = payload_index_name_unit(index, record.name_offset + unit);
            if (c == u'\\') {
                folders.insert(name);
            }
            name.push_back(payload_name_upcase(c));
        }
    }
    return folders.size();
}

// The check of the cache in place in cache_folder (its one directory that is no run's sibling),
// runs times on each of the thread counts, one after the other in every round, each round
// starting one later, so that neither gains from coming after the other.
std::vector<Series> time_check(const std::wstring& cache_folder, const PayloadIndex& index,
                               const std::vector<unsigned>& thread_counts, int runs) {
    std::wstring cache;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((cache_folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (found.cFileName[0] != L'.' && std::wcsstr(found.cFileName, L"_run_") == nullptr) {
                cache = cache_folder + L"\\" + found.cFileName;
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    if (cache.empty()) {
        fail("no cache in place for the check");
    }
    std::vector<Series> series(thread_counts.size(), Series{"check"});
    for (int round = 0; round <= runs; ++round) {
        for (std::size_t k = 0; k < thread_counts.size(); ++k) {
            const std::size_t which = (static_cast<std::size_t>(round) + k) % thread_counts.size();
            const UniqueFileHandle tree(
                CreateFileW((cache + L"\\" + cache_tree_name).c_str(),
                            FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            const double start = now_ms();
            const bool same = tree && cache_tree_matches(tree.get(), index, thread_counts[which]);
            const double ms = now_ms() - start;
            if (!same) {
                fail("the cache in place does not pass its check");
            }
            if (round > 0) {
                series[which].samples.push_back(ms);
            }
        }
    }
    return series;
}

std::string cell_us(const Series& series, double divisor) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f (%.1f-%.1f)", 1000 * series.median() / divisor,
                  1000 * series.min() / divisor, 1000 * series.max() / divisor);
    return text;
}

std::string cell_ms(const Series& series) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f (%.1f-%.1f)", series.median(), series.min(),
                  series.max());
    return text;
}

} // namespace

// --check-only: the check of a cache in place alone, on 1 to cache_check_max_threads threads,
// and against an empty folder (what the check costs before it lists anything), to stdout.
int check_only(const std::wstring& cached, const std::wstring& cache_folder, int runs) {
    const std::string payload = payload_of(cached);
    PayloadIndex index;
    if (find_payload_index(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                           index) != PayloadIndexStatus::valid) {
        fail("the cached executable's payload has no index");
    }
    Series finding{"index"};
    for (int round = 0; round <= runs; ++round) {
        const double start = now_ms();
        PayloadIndex again;
        find_payload_index(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                           again);
        if (round > 0) {
            finding.samples.push_back(now_ms() - start);
        }
    }
    std::printf("the index found and checked: %s ms\n", cell_ms(finding).c_str());
    const std::wstring empty = temp_directory() + L"\\bench_cache_empty";
    CreateDirectoryW(empty.c_str(), nullptr);
    Series before{"before listing"};
    for (int round = 0; round <= runs; ++round) {
        const UniqueFileHandle tree(CreateFileW(
            empty.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        const double start = now_ms();
        cache_tree_matches(tree.get(), index, 1);
        if (round > 0) {
            before.samples.push_back(now_ms() - start);
        }
    }
    RemoveDirectoryW(empty.c_str());
    std::printf("%u files: before listing %s ms\n", index.record_count, cell_ms(before).c_str());
    std::vector<unsigned> thread_counts;
    for (unsigned threads = 1; threads <= cache_check_max_threads; ++threads) {
        thread_counts.push_back(threads);
    }
    const std::vector<Series> checks = time_check(cache_folder, index, thread_counts, runs);
    for (std::size_t k = 0; k < checks.size(); ++k) {
        std::printf("%u threads: %s ms\n", thread_counts[k], cell_ms(checks[k]).c_str());
    }
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 5 && std::wcscmp(argv[1], L"--check-only") == 0) {
        return check_only(argv[2], argv[3], std::max(3, _wtoi(argv[4])));
    }
    if ((argc != 8 && argc != 9) || std::wcscmp(argv[1], L"--runs") != 0) {
        std::fputs("usage: bench_cache_start.exe --runs N TREE FOLDER PER_RUN.exe CACHED.exe "
                   "CACHE_FOLDER [CHECK_ROWS]\n",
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
    if (argc == 9) {
        // The cache in place, made by a start of its own.
        timed(later, cached, L"");
        const std::string payload = payload_of(cached);
        PayloadIndex index;
        if (find_payload_index(reinterpret_cast<const unsigned char*>(payload.data()),
                               payload.size(), index) != PayloadIndexStatus::valid) {
            fail("the cached executable's payload has no index");
        }
        const std::vector<Series> checks =
            time_check(cache_folder, index, {cache_check_threads, 1}, runs * 3);
        const Series& shared = checks[0];
        const Series& alone = checks[1];
        const double files = index.record_count;
        const double folders = static_cast<double>(folder_count(index));
        if (FILE* rows = _wfopen(argv[8], L"a")) {
            std::fprintf(rows, "| %ls | %.0f | %.0f | %s | %s | %s | %s | %s |\n", tree.c_str(),
                         files, folders, cell_ms(shared).c_str(), cell_us(shared, files).c_str(),
                         cell_us(shared, folders).c_str(), cell_ms(alone).c_str(),
                         cell_us(alone, files).c_str());
            std::fclose(rows);
        } else {
            fail("cannot write the check's rows");
        }
    }
    empty_cache(cache_folder);
    std::printf("| %ls | %s | %s | %s | %s | %.2f | %.2f |\n", tree.c_str(), cell(direct).c_str(),
                cell(per_run_start).c_str(), cell(first).c_str(), cell(later).c_str(),
                later.median() / direct.median(), first.median() / per_run_start.median());
    return 0;
}
