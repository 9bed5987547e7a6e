// The per-file probe: what each step of unpacking and removing costs per file, measured under
// Wine on a tree read into memory first. Each round writes the tree the way the unpacker does
// (create_parent_directories, CreateFileW with its flags, WriteFile in 32 KiB pieces,
// CloseHandle), timing every call, then removes it with the launcher's own walk
// (remove_directory_tree with the helper threads that the cleanup gives it); then writes it
// again, untimed, and removes it with the same walk on one thread; then once more with a plain
// DeleteFileW/RemoveDirectoryW walk.
//
//   bench_file_probe.exe --runs N --tree DIR --temp DIR [--helpers N]
// --helpers sets the launcher's walk's helper threads (default: the cleanup's,
// removal_helpers).
// Prints a Markdown table: each step's total per round and per call, medians over the rounds
// with the fastest and slowest.

#include "bench/clock.h"
#include "payload/unpacker.h"
#include "platform/remove_tree.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr std::size_t write_piece = 32768;

[[noreturn]] void fail(const char* what, const std::wstring& about) {
    std::fprintf(stderr, "bench_file_probe: %s %ls (error %lu)\n", what, about.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
}

double now_us() {
    return 1000.0 * now_ms();
}

struct File {
    std::wstring name; // relative, backslashes
    std::vector<char> contents;
};

void read_tree(const std::wstring& top, const std::wstring& relative, std::vector<File>& files) {
    const std::wstring folder = relative.empty() ? top : top + L"\\" + relative;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        fail("cannot list", folder);
    }
    std::vector<std::wstring> names;
    do {
        if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0) {
            names.push_back(found.cFileName);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    for (const std::wstring& name : names) {
        const std::wstring inner = relative.empty() ? name : relative + L"\\" + name;
        const std::wstring path = top + L"\\" + inner;
        if (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
            read_tree(top, inner, files);
            continue;
        }
        File file{inner, {}};
        if (FILE* source = _wfopen(path.c_str(), L"rb")) {
            char buffer[65536];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, source)) > 0;) {
                file.contents.insert(file.contents.end(), buffer, buffer + n);
            }
            std::fclose(source);
        } else {
            fail("cannot read", path);
        }
        files.push_back(std::move(file));
    }
}

// The directories that the unpacking knows, as a launcher's unpacking keeps them.
KnownDirectories known_directories;

void forget_known_directories() {
    release_known_directories(known_directories);
}

struct Step {
    const char* label;
    std::vector<double> totals_us = {}; // one per round
    std::size_t calls = 0;              // per round
};

enum {
    lookup,
    create_dirs,
    create_file,
    write_file,
    close_file,
    walk_removal,
    lone_walk_removal,
    plain_removal,
    step_count
};

struct Times {
    double us[step_count] = {};
    std::size_t calls[step_count] = {};
};

// Writes the tree below target as the unpacker does; with times, each call is timed.
void write_tree(const std::wstring& target, const std::vector<File>& files, Times* times) {
    forget_known_directories();
    // The run directory and the known-directory list start as in a launcher: the list holds the
    // run directory once the unpacker has made it.
    if (!CreateDirectoryW(target.c_str(), nullptr)) {
        fail("cannot create", target);
    }
    create_directory_cached(known_directories, target.c_str());
    for (const File& file : files) {
        const std::wstring path = target + L"\\" + file.name;
        const std::size_t known_before = known_directories.count;
        double t0 = now_us();
        if (create_parent_directories(known_directories, path.c_str())) {
            std::abort();
        }
        double t1 = now_us();
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                          CREATE_ALWAYS, 0, nullptr);
        double t2 = now_us();
        if (handle == INVALID_HANDLE_VALUE) {
            fail("CreateFileW", path);
        }
        for (std::size_t done = 0; done < file.contents.size();) {
            const DWORD piece =
                static_cast<DWORD>(std::min(write_piece, file.contents.size() - done));
            DWORD written = 0;
            if (!WriteFile(handle, file.contents.data() + done, piece, &written, nullptr) ||
                written != piece) {
                fail("WriteFile", path);
            }
            done += piece;
        }
        double t3 = now_us();
        CloseHandle(handle);
        double t4 = now_us();
        if (times != nullptr) {
            // A call that made directories is counted as their creation, one that found its
            // folder in the list as a lookup.
            const int kind = known_directories.count == known_before ? lookup : create_dirs;
            times->us[kind] += t1 - t0;
            times->calls[kind] += kind == lookup ? 1 : known_directories.count - known_before;
            times->us[create_file] += t2 - t1;
            times->us[write_file] += t3 - t2;
            times->us[close_file] += t4 - t3;
            times->calls[create_file] += 1;
            times->calls[write_file] += 1;
            times->calls[close_file] += 1;
        }
    }
}

void plain_walk(const std::wstring& directory) {
    WIN32_FIND_DATAW found;
    const HANDLE search =
        FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &found,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (std::wcscmp(found.cFileName, L".") == 0 ||
                std::wcscmp(found.cFileName, L"..") == 0) {
                continue;
            }
            const std::wstring path = directory + L"\\" + found.cFileName;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                plain_walk(path);
            } else if (!DeleteFileW(path.c_str())) {
                fail("DeleteFileW", path);
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    if (!RemoveDirectoryW(directory.c_str())) {
        fail("RemoveDirectoryW", directory);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

RemovalWalk walk; // about 330 KB: not on the stack

} // namespace

int wmain(int argc, wchar_t** argv) {
    int runs = 5;
    unsigned helpers = removal_helpers;
    std::wstring tree, temp;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::wcscmp(argv[i], L"--runs") == 0) {
            runs = std::max(1, _wtoi(argv[i + 1]));
        } else if (std::wcscmp(argv[i], L"--tree") == 0) {
            tree = argv[i + 1];
        } else if (std::wcscmp(argv[i], L"--temp") == 0) {
            temp = argv[i + 1];
        } else if (std::wcscmp(argv[i], L"--helpers") == 0) {
            helpers = static_cast<unsigned>(_wtoi(argv[i + 1]));
        }
    }
    if (tree.empty() || temp.empty()) {
        std::fprintf(stderr,
                     "usage: bench_file_probe.exe --runs N --tree DIR --temp DIR [--helpers N]\n");
        return 2;
    }
    std::vector<File> files;
    read_tree(tree, L"", files);
    std::size_t bytes = 0;
    for (const File& file : files) {
        bytes += file.contents.size();
    }
    std::fprintf(stderr, "bench_file_probe: %zu files, %.1f MiB, %d runs, %u helper threads\n",
                 files.size(), bytes / 1048576.0, runs, helpers);
    CreateDirectoryW(temp.c_str(), nullptr);

    const std::string walk_label = "removal, launcher's walk (remove_directory_tree, " +
                                   std::to_string(helpers) + " helper threads)";
    Step steps[step_count] = {
        {"directory lookup (create_parent_directories, folder known)"},
        {"directory creation (create_parent_directories, per folder made)"},
        {"CreateFileW"},
        {"WriteFile (32 KiB pieces)"},
        {"CloseHandle"},
        {walk_label.c_str()},
        {"removal, launcher's walk on one thread (remove_directory_tree, no helpers)"},
        {"removal, plain DeleteFileW/RemoveDirectoryW walk"}};
    // Round 0 warms the caches and is not counted.
    for (int round = 0; round <= runs; ++round) {
        std::fprintf(stderr, "bench_file_probe: round %d of %d\n", round, runs);
        Times times;
        const std::wstring target = temp + L"\\probe_" + std::to_wstring(round);
        write_tree(target, files, &times);
        for (const int removal : {walk_removal, lone_walk_removal}) {
            if (removal == lone_walk_removal) {
                write_tree(target, files, nullptr);
            }
            const double t0 = now_us();
            remove_directory_tree(target.c_str(), walk, removal == walk_removal ? helpers : 0);
            times.us[removal] = now_us() - t0;
            times.calls[removal] = files.size();
            if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
                fail("the walk left", target);
            }
        }
        write_tree(target, files, nullptr);
        const double t0 = now_us();
        plain_walk(target);
        times.us[plain_removal] = now_us() - t0;
        times.calls[plain_removal] = files.size();
        if (round == 0) {
            continue;
        }
        for (int s = 0; s < step_count; ++s) {
            steps[s].totals_us.push_back(times.us[s]);
            steps[s].calls = times.calls[s];
        }
    }

    std::printf("| step | calls per round | total, ms | per call, µs | fastest round, µs | "
                "slowest round, µs |\n|---|---:|---:|---:|---:|---:|\n");
    for (const Step& step : steps) {
        const double calls = step.calls > 0 ? static_cast<double>(step.calls) : 1.0;
        std::printf("| %s | %zu | %.0f | %.1f | %.1f | %.1f |\n", step.label, step.calls,
                    median(step.totals_us) / 1000.0, median(step.totals_us) / calls,
                    *std::min_element(step.totals_us.begin(), step.totals_us.end()) / calls,
                    *std::max_element(step.totals_us.begin(), step.totals_us.end()) / calls);
    }
    double write_total = 0;
    for (int s = lookup; s <= close_file; ++s) {
        write_total += median(steps[s].totals_us);
    }
    std::printf("\nFiles: %zu, %.1f MiB. Writing, sum of the medians: %.0f ms (%.1f µs a file); "
                "removal by the launcher's walk %.1f µs a file (%.1f on one thread).\n",
                files.size(), bytes / 1048576.0, write_total / 1000.0,
                write_total / static_cast<double>(files.size()),
                median(steps[walk_removal].totals_us) / static_cast<double>(files.size()),
                median(steps[lone_walk_removal].totals_us) / static_cast<double>(files.size()));
    return 0;
}
