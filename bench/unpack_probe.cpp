// The unpacking and the removal of one payload, timed apart in this process with the launcher's
// own code: open_payload_index and unpack_indexed_payload as the parent runs them (run
// directory of the user's alone, directories, files on the making threads, frames on the
// decoding threads), then remove_directory_tree with the cleanup's helpers. A warm-up round,
// then the counted ones.
//
//   bench_unpack_probe.exe --payload FILE --temp DIR [--runs N] [--helpers N]
// FILE is a payload as `bruvik-onefile pack` writes it (with an index).
// Prints one Markdown row a step: files, median, fastest and slowest of the counted rounds (ms),
// and the median per file (µs).

#include "bench/clock.h"
#include "payload/indexed_unpacker.h"
#include "platform/remove_tree.h"
#include "platform/run_stop.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const std::wstring& about) {
    std::fprintf(stderr, "bench_unpack_probe: %s %ls (error %lu)\n", what, about.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
}

std::vector<unsigned char> read_whole(const std::wstring& path) {
    std::vector<unsigned char> bytes;
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr) {
        fail("cannot read", path);
    }
    unsigned char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(file);
    return bytes;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Large: not on the stack.
IndexedUnpack job;
RemovalWalk walk;

} // namespace

int wmain(int argc, wchar_t** argv) {
    int runs = 5;
    unsigned helpers = removal_helpers;
    std::wstring payload_path, temp;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::wcscmp(argv[i], L"--runs") == 0) {
            runs = std::max(1, _wtoi(argv[i + 1]));
        } else if (std::wcscmp(argv[i], L"--payload") == 0) {
            payload_path = argv[i + 1];
        } else if (std::wcscmp(argv[i], L"--temp") == 0) {
            temp = argv[i + 1];
        } else if (std::wcscmp(argv[i], L"--helpers") == 0) {
            helpers = static_cast<unsigned>(_wtoi(argv[i + 1]));
        }
    }
    if (payload_path.empty() || temp.empty()) {
        std::fprintf(stderr, "usage: bench_unpack_probe.exe --payload FILE --temp DIR [--runs N] "
                             "[--helpers N]\n");
        return 2;
    }
    const std::vector<unsigned char> bytes = read_whole(payload_path);
    const PayloadBytes payload{bytes.data(), bytes.size()};
    CreateDirectoryW(temp.c_str(), nullptr);
    std::vector<double> unpack_ms, removal_ms;
    std::uint32_t files = 0;
    for (int round = 0; round <= runs; ++round) {
        const std::wstring target = temp + L"\\unpack_" + std::to_wstring(round);
        PayloadIndex index;
        bool indexed = false;
        std::atomic<bool> armed{false};
        std::atomic<HANDLE> hold{nullptr};
        RunStop stop{};
        InitializeSRWLock(&stop.lock);
        InitializeConditionVariable(&stop.main_thread_settled);
        const UnpackTarget unpack{target.c_str(), &armed, &hold, &stop};
        double start = now_ms();
        if (open_payload_index(payload, target.c_str(), index, indexed) || !indexed) {
            fail("no index in", payload_path);
        }
        if (unpack_indexed_payload(job, unpack, payload, index)) {
            fail("the unpacking failed into", target);
        }
        const double unpacked = now_ms();
        files = index.record_count;
        CloseHandle(hold.exchange(nullptr));
        remove_directory_tree(target.c_str(), walk, helpers);
        const double removed = now_ms();
        if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
            fail("the removal left", target);
        }
        if (round > 0) {
            unpack_ms.push_back(unpacked - start);
            removal_ms.push_back(removed - unpacked);
        }
    }
    const auto row = [&](const char* label, const std::vector<double>& samples) {
        std::printf("| %s | %u | %.0f | %.0f | %.0f | %.1f |\n", label, files, median(samples),
                    *std::min_element(samples.begin(), samples.end()),
                    *std::max_element(samples.begin(), samples.end()),
                    1000.0 * median(samples) / files);
    };
    row("unpacking (open_payload_index, unpack_indexed_payload)", unpack_ms);
    row("removal (remove_directory_tree)", removal_ms);
    return 0;
}
