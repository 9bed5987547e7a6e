// The start-up benchmark's Windows side. In one process it times, round after round:
//   1. the packed executable, from CreateProcessW to its exit (run_code returns at once);
//   2. decoding the same payload with the same libzstd through the same 128 KiB window;
//   3. writing the same tree from memory in 32 KiB WriteFile calls, directories created by the
//      launcher's own code;
//   4. starting a trivial executable, from CreateProcessW to its exit;
//   5. removing the written tree with the launcher's own cleanup_run;
//   6. a zlib-based extractor of the same tree, from CreateProcessW to its exit;
// and, to account for what lies between 1 and the sum of 2 to 5, the pieces of a run that the
// parts leave out. Those parts decode the single-frame payload, the baseline. The indexed
// payload of the same tree is timed beside them: its packed executable end to end, and its
// parts as that launcher runs them (the parallel unpack in-process, one child start, the
// removal). Then it reads the peak memory of both packed executables' processes.
// Prints Markdown tables on standard output.
//
//   bench_harness.exe [--runs N] [--packed EXE] [--label TEXT] [--indexed EXE]
//   bench_harness.exe --indexed-unpack TARGET REPORT    (one sample of the indexed parts)
// The other programs are taken from the harness's own directory.
//
// Its parts: bench/harness_measure.* (process starts, memory peaks, series), the in-process
// parts without the launcher's code (bench/harness_plain_parts.*) and with it
// (bench/harness_launcher_parts.*), the report (bench/harness_report.*); here the rounds.

#include "bench/clock.h"
#include "bench/harness_launcher_parts.h"
#include "bench/harness_measure.h"
#include "bench/harness_plain_parts.h"
#include "bench/harness_report.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

using namespace harness;

namespace {

// The programs that the harness starts, from its own directory.
struct Programs {
    std::wstring own_launcher;
    std::wstring self;
    std::wstring aligned_launcher;
    std::wstring bare_launcher;
    std::wstring trivial_manifest;
    std::wstring shell_start;
    std::wstring trivial;
    std::wstring trivial_large;
    std::wstring trivial_large_aligned;
    std::wstring zlib_extractor;
};

Programs programs_in(const std::wstring& bin) {
    Programs programs;
    programs.own_launcher = bin + L"\\bench_launcher.exe";
    programs.self = bin + L"\\bench_harness.exe";
    programs.aligned_launcher = bin + L"\\bench_launcher_aligned.exe";
    programs.bare_launcher = bin + L"\\bench_launcher_bare.exe";
    programs.trivial_manifest = bin + L"\\bench_trivial_manifest.exe";
    programs.shell_start = bin + L"\\bench_shell_start.exe";
    programs.trivial = bin + L"\\bench_trivial.exe";
    programs.trivial_large = bin + L"\\bench_trivial_large.exe";
    programs.trivial_large_aligned = bin + L"\\bench_trivial_large_aligned.exe";
    programs.zlib_extractor = bin + L"\\bench_zlib_extract.exe";
    return programs;
}

// Round 0 warms the caches and is not counted. Each round runs every step once, starting one
// step later than the round before, so that no measurement always follows the same one (a step
// that deletes 173 MiB slows the next few hundred milliseconds down).
void run_rounds(Results& results, const Corpus& corpus, const Programs& programs,
                const std::wstring& temp) {
    const int leftovers_before = count_run_directories(temp);
    wchar_t own_pid[16];
    std::swprintf(own_pid, 16, L"%lu", static_cast<unsigned long>(GetCurrentProcessId()));

    int round = 0;
    auto keep = [&](Series& series, double ms) {
        if (round > 0) {
            series.samples.push_back(ms);
        }
    };
    // A retried start is counted at the end, not timed.
    auto keep_run = [&](Series& series, const ProcessRun& run) {
        if (!run.retried) {
            keep(series, run.ms);
        }
    };
    auto launcher_run = [&](Series& series, const std::wstring& launcher) {
        const ProcessRun run = run_program(launcher, L"");
        if (run.exit_code != 0) {
            std::fprintf(stderr, "bench_harness: %ls exited with %lu\n", launcher.c_str(),
                         static_cast<unsigned long>(run.exit_code));
            std::exit(1);
        }
        keep_run(series, run);
        wait_for_run_directories(temp, leftovers_before);
    };
    std::vector<std::function<void()>> steps;
    steps.push_back([&] { launcher_run(results.end_to_end, results.packed); });
    steps.push_back([&] { launcher_run(results.indexed_end_to_end, results.indexed); });
    steps.push_back([&] {
        const std::wstring unpacked = temp + L"\\bench_indexed_" + std::to_wstring(round);
        const std::wstring sample = temp + L"\\bench_indexed_sample.txt";
        DeleteFileW(sample.c_str());
        const ProcessRun run = run_program(programs.self, L"--indexed-unpack \"" + unpacked +
                                                              L"\" \"" + sample + L"\"");
        double unpack_ms = 0, first_file_ms = 0, removal_ms = 0;
        FILE* file = run.exit_code == 0 ? _wfopen(sample.c_str(), L"r") : nullptr;
        const bool read = file != nullptr && std::fscanf(file, "%lf %lf %lf", &unpack_ms,
                                                         &first_file_ms, &removal_ms) == 3;
        if (file != nullptr) {
            std::fclose(file);
        }
        DeleteFileW(sample.c_str());
        if (!read) {
            fail("the indexed unpack's sample failed");
        }
        keep(results.indexed_unpack, unpack_ms);
        keep(results.indexed_first_file, first_file_ms);
        keep(results.indexed_removal, removal_ms);
    });
    steps.push_back([&] {
        std::uint64_t discarded = 0;
        const double start = now_ms();
        const std::uint64_t decoded =
            decode_payload([&](const unsigned char* bytes, std::size_t) { discarded += bytes[0]; });
        keep(results.decode, now_ms() - start);
        if (decoded != corpus.stream.size()) {
            fail("decode-only produced another length");
        }
    });
    steps.push_back([&] {
        const std::wstring written = temp + L"\\bench_write_" + std::to_wstring(round);
        double start = now_ms();
        write_tree(corpus, written);
        keep(results.write, now_ms() - start);
        keep(results.library_load, load_main_library(corpus, written));
        start = now_ms();
        remove_tree(written);
        keep(results.removal, now_ms() - start);
    });
    steps.push_back([&] {
        const std::wstring extracted = temp + L"\\bench_zlib_" + std::to_wstring(round);
        const ProcessRun run = run_program(programs.zlib_extractor, L"\"" + extracted + L"\"");
        if (run.exit_code != 0) {
            fail("the zlib extractor failed");
        }
        keep_run(results.zlib, run);
        const double start = now_ms();
        remove_walk(extracted);
        keep(results.removal_walk, now_ms() - start);
    });
    if (!results.packed_is_own) {
        steps.push_back([&] { launcher_run(results.own_end_to_end, programs.own_launcher); });
    }
    steps.push_back([&] { launcher_run(results.aligned_end_to_end, programs.aligned_launcher); });
    steps.push_back([&] { launcher_run(results.bare_end_to_end, programs.bare_launcher); });
    steps.push_back([&] {
        // Process starts are short and noisy: three of each per round, interleaved.
        for (int repeat = 0; repeat < process_start_repeats; ++repeat) {
            keep_run(results.child_start, run_program(programs.trivial, L""));
            keep_run(results.manifest_start, run_program(programs.trivial_manifest, L""));
            keep_run(results.large_start, run_program(programs.trivial_large, L""));
            keep_run(results.large_aligned_start, run_program(programs.trivial_large_aligned, L""));
            keep_run(results.shell_import_start, run_program(programs.shell_start, L""));
            const std::wstring empty = temp + L"\\bench_empty_" + std::to_wstring(round);
            if (!CreateDirectoryW(empty.c_str(), nullptr)) {
                fail("CreateDirectoryW");
            }
            keep_run(results.shell_delete_start,
                     run_program(programs.shell_start, L"\"" + empty + L"\""));
            if (directory_exists(empty)) {
                fail("SHFileOperationW left the empty directory");
            }
        }
    });
    steps.push_back([&] {
        const std::wstring unpacked = temp + L"\\bench_unpack_" + std::to_wstring(round);
        double start = now_ms();
        launcher_unpack(unpacked);
        keep(results.unpack, now_ms() - start);

        SetEnvironmentVariableW(L"BRUVIK_ONEFILE_PARENT", own_pid);
        start = now_ms();
        const bool child = launcher_detects_child();
        keep(results.role, now_ms() - start);
        SetEnvironmentVariableW(L"BRUVIK_ONEFILE_PARENT", nullptr);
        if (!child) {
            fail("detect_child_role did not recognise its own image");
        }

        start = now_ms();
        launcher_child_first_record(unpacked);
        keep(results.first_record, now_ms() - start);
        remove_tree(unpacked);
    });
    steps.push_back([&] {
        const double start = now_ms();
        launcher_read_only();
        keep(results.reader_only, now_ms() - start);
    });
    for (round = 0; round <= results.runs; ++round) {
        std::fprintf(stderr, "bench_harness: round %d of %d\n", round, results.runs);
        for (std::size_t k = 0; k < steps.size(); ++k) {
            steps[(static_cast<std::size_t>(round) + k) % steps.size()]();
        }
    }
    results.leftovers = count_run_directories(temp) - leftovers_before;
}

// One more run of each with the counters watched; the child reports its own.
void watch_memory(Results& results, const Programs& programs, const std::wstring& temp) {
    const std::wstring report = temp + L"\\bench_child_memory.txt";
    DeleteFileW(report.c_str());
    SetEnvironmentVariableW(L"BENCH_MEMORY_REPORT", report.c_str());
    results.packed_parent =
        run_watched_launcher(results.packed, report, results.packed_child).peaks;
    results.indexed_parent =
        run_watched_launcher(results.indexed, report, results.indexed_child).peaks;
    results.aligned_parent =
        run_watched_launcher(programs.aligned_launcher, report, results.aligned_child).peaks;
    const std::wstring extracted = temp + L"\\bench_zlib_memory";
    results.zlib_extractor =
        run_program(programs.zlib_extractor, L"\"" + extracted + L"\"", true).peaks;
    remove_tree(extracted);
    decode_payload([](const unsigned char*, std::size_t) {}, &results.decoder_bytes);
    results.trivial = run_program(programs.trivial, L"", true).peaks;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && std::wcscmp(argv[1], L"--indexed-unpack") == 0) {
        return indexed_unpack_sample(argv[2], argv[3]);
    }
    int runs = 7;
    const std::wstring bin = own_directory();
    std::wstring packed = bin + L"\\bench_launcher.exe";
    std::wstring label = L"launcher built from its sources";
    std::wstring indexed = bin + L"\\bench_launcher_indexed.exe";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::wcscmp(argv[i], L"--runs") == 0) {
            runs = std::max(5, _wtoi(argv[i + 1]));
        } else if (std::wcscmp(argv[i], L"--packed") == 0) {
            packed = argv[i + 1];
        } else if (std::wcscmp(argv[i], L"--label") == 0) {
            label = argv[i + 1];
        } else if (std::wcscmp(argv[i], L"--indexed") == 0) {
            indexed = argv[i + 1];
        }
    }
    const Programs programs = programs_in(bin);
    const bool packed_is_own = _wcsicmp(packed.c_str(), programs.own_launcher.c_str()) == 0;
    const std::wstring temp = temp_directory();

    const Corpus corpus = load_corpus();
    std::fprintf(stderr, "bench_harness: %zu records, %.1f MiB, payload %.1f MiB, %d runs\n",
                 corpus.records.size(), mib(tree_bytes(corpus)), mib(bench_payload_size), runs);

    Results results;
    results.packed = packed;
    results.label = label;
    results.indexed = indexed;
    results.packed_is_own = packed_is_own;
    results.runs = runs;

    run_rounds(results, corpus, programs, temp);
    watch_memory(results, programs, temp);
    print_report(results, corpus);
    return results.leftovers == 0 ? 0 : 1;
}
