// The growth benchmark's Windows side: self-extracting executables of several trees, ours and
// peers, each timed from CreateProcessW to its exit, all interleaved in one process so that the
// machine's load falls on all of them alike.
//
//   bench_growth.exe --runs N --list FILE --scratch DIR [--server-fds DIR]
//
// FILE holds one program a line, four or five fields separated by tabs: a key, the program,
// the temporary folder it gets as TMP and TEMP ("-": the prefix's own), what to prepare before
// each of its runs ("-", or "stale": the folder gets 1,000 unrelated entries once and, before
// every run, 20 run directories of 10 files each that a killed run could have left, an hour
// old), and how many rounds it runs in ("-" or none: the warm-up and every counted round; a
// number: that many counted rounds, the first ones, without a warm-up, for trees so large that
// a round of them costs minutes). Every program runs in a scratch current directory holding a
// canary file and folder; a run that changes them, exits with a code other than 0 or leaves a
// new entry in its temporary folder ends the benchmark.
// Two times a run: until the program's exit code, and until its temporary folder holds nothing
// new again (the run directory gone, whoever removes it, waited for up to 10 minutes after the
// exit). Under Wine every open file holds a host descriptor in the Wine server, which is what
// runs out when a program holds too many files open, and GetProcessHandleCount reports 0 for
// another process there: with --server-fds (the Wine server's /proc/PID/fd as a Windows path)
// the server's descriptors are counted every 10 ms while the program runs, by listing that
// folder (the host's kernel answers; the server does no work for it), and the most above the
// count before its start is kept.
// Prints one line a key: key, median, fastest, slowest (ms, to the exit code), runs, for
// "stale" the run directories left of the 20 after a run (mean, else -1), then median, fastest
// and slowest until the directory is gone (ms), and the most server descriptors that a run of
// the program added (-1 without --server-fds).

#include "bench/clock.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int stale_count = 20;
constexpr int stale_files = 10;
constexpr int unrelated_count = 1000;

[[noreturn]] void fail(const wchar_t* what, const std::wstring& about) {
    std::fprintf(stderr, "bench_growth: %ls %ls (error %lu)\n", what, about.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
}

void write_file(const std::wstring& path, const char* text) {
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail(L"cannot write", path);
    }
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    CloseHandle(file);
}

std::string read_file(const std::wstring& path) {
    std::string text;
    if (FILE* file = _wfopen(path.c_str(), L"rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            text.append(buffer, n);
        }
        std::fclose(file);
    }
    return text;
}

void make_directory(const std::wstring& path) {
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        fail(L"cannot create", path);
    }
}

// The entries directly in a folder, "." and ".." left out.
std::vector<std::wstring> entries_of(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0) {
            names.push_back(found.cFileName);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

void make_old(const std::wstring& path) {
    const HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail(L"cannot open", path);
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER value{{now.dwLowDateTime, now.dwHighDateTime}};
    value.QuadPart -= 3600ull * 10'000'000ull;
    const FILETIME old{value.LowPart, value.HighPart};
    SetFileTime(handle, &old, &old, &old);
    CloseHandle(handle);
}

// Names of the launcher's own template: onefile_<pid>_<6 digits>_<11 base64url characters>.
std::wstring stale_name(int index) {
    wchar_t name[64];
    std::swprintf(name, 64, L"onefile_%d_%06d_Stale%02dRunA", 40000 + index, 123456 + index, index);
    return name;
}

// 1,000 entries that are no run's: files and folders of other names, and names that only begin
// like a run directory's.
void add_unrelated_entries(const std::wstring& temp) {
    for (int i = 0; i < unrelated_count; ++i) {
        wchar_t name[64];
        if (i % 10 == 0) {
            std::swprintf(name, 64, L"onefile_notes_%04d", i);
        } else {
            std::swprintf(name, 64, i % 2 == 0 ? L"user_folder_%04d" : L"user_file_%04d.tmp", i);
        }
        const std::wstring path = temp + L"\\" + name;
        if (i % 2 == 0 && i % 10 != 0) {
            make_directory(path);
        } else {
            write_file(path, "unrelated\n");
        }
    }
}

// Makes the stale run directories that are missing (a run's sweep removed them), each with 10
// files, 5 of them in a subfolder, all an hour old.
void add_stale_run_directories(const std::wstring& temp) {
    for (int i = 0; i < stale_count; ++i) {
        const std::wstring root = temp + L"\\" + stale_name(i);
        if (GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        make_directory(root);
        make_directory(root + L"\\lib");
        for (int f = 0; f < stale_files; ++f) {
            const std::wstring folder = f < stale_files / 2 ? root : root + L"\\lib";
            write_file(folder + L"\\file_" + std::to_wstring(f) + L".dll", "MZ left behind\n");
        }
        make_old(root + L"\\lib");
        make_old(root);
    }
}

int stale_left(const std::wstring& temp) {
    int left = 0;
    for (int i = 0; i < stale_count; ++i) {
        if (GetFileAttributesW((temp + L"\\" + stale_name(i)).c_str()) != INVALID_FILE_ATTRIBUTES) {
            ++left;
        }
    }
    return left;
}

struct Program {
    std::wstring key;
    std::wstring path;
    std::wstring temp; // empty: the prefix's own
    bool stale = false;
    int rounds = 0; // 0: the warm-up and every counted round
    std::vector<double> samples = {};
    std::vector<double> gone_samples = {};
    long most_descriptors = -1;
    double stale_left_total = 0;
};

int failed_starts = 0;

struct RunTimes {
    double start;
    double exit_ms;
};

// Starts the program as the launcher starts its child (inherited standard handles, the same
// creation flags), in the scratch directory, and waits for it, sampling its handle count.
long count_entries(const std::wstring& folder) {
    if (folder.empty()) {
        return -1;
    }
    long count = 0;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return -1;
    }
    do {
        ++count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

DWORD run_program(Program& program, const std::wstring& scratch, const std::wstring& server_fds,
                  RunTimes& times) {
    const long descriptors_before = count_entries(server_fds);
    std::wstring command_line = L"\"" + program.path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION created{};
    double start = now_ms();
    // Wine now and then fails a process start under load; such a start is counted, not timed,
    // and tried again.
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(program.path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                           NORMAL_PRIORITY_CLASS, nullptr, scratch.c_str(), &startup, &created)) {
            break;
        }
        if (attempt == 3) {
            fail(L"cannot start", program.path);
        }
        ++failed_starts;
        Sleep(100);
        start = now_ms();
    }
    while (WaitForSingleObject(created.hProcess, server_fds.empty() ? INFINITE : 10) ==
           WAIT_TIMEOUT) {
        const long descriptors = count_entries(server_fds);
        if (descriptors >= 0 && descriptors_before >= 0) {
            program.most_descriptors =
                std::max(program.most_descriptors, descriptors - descriptors_before);
        }
    }
    times.start = start;
    times.exit_ms = now_ms() - start;
    DWORD exit_code = 1;
    GetExitCodeProcess(created.hProcess, &exit_code);
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    return exit_code;
}

std::wstring default_temp() {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, path);
    if (length == 0 || length > MAX_PATH) {
        fail(L"GetTempPathW", L"");
    }
    std::wstring text(path, length);
    if (text.back() == L'\\') {
        text.pop_back();
    }
    return text;
}

// The entries of temp that were not there before a run, leaving out those that a sweep renamed
// on their way out (abandoned when its run ended, they are the next run's job).
std::vector<std::wstring> new_entries(const std::wstring& temp,
                                      const std::vector<std::wstring>& before) {
    std::vector<std::wstring> added;
    for (const std::wstring& name : entries_of(temp)) {
        if (!std::binary_search(before.begin(), before.end(), name) &&
            name.rfind(L"onefile_swept_", 0) != 0) {
            added.push_back(name);
        }
    }
    return added;
}

// Milliseconds from the start until temp holds nothing new, polled every 2 ms; the entries left
// after 10 minutes are returned in left.
double wait_until_gone(const std::wstring& temp, const std::vector<std::wstring>& before,
                       double start, std::vector<std::wstring>& left) {
    const double give_up = now_ms() + 600'000;
    for (;;) {
        left = new_entries(temp, before);
        const double at = now_ms();
        if (left.empty() || at > give_up) {
            return at - start;
        }
        Sleep(2);
    }
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    int runs = 5;
    std::wstring list_path, scratch, server_fds;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::wcscmp(argv[i], L"--runs") == 0) {
            runs = std::max(1, _wtoi(argv[i + 1]));
        } else if (std::wcscmp(argv[i], L"--list") == 0) {
            list_path = argv[i + 1];
        } else if (std::wcscmp(argv[i], L"--scratch") == 0) {
            scratch = argv[i + 1];
        } else if (std::wcscmp(argv[i], L"--server-fds") == 0) {
            server_fds = argv[i + 1];
        }
    }
    if (list_path.empty() || scratch.empty()) {
        std::fprintf(
            stderr,
            "usage: bench_growth.exe --runs N --list FILE --scratch DIR [--server-fds DIR]\n");
        return 2;
    }

    std::vector<Program> programs;
    const std::string list = read_file(list_path);
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find('\n', at);
        if (end == std::string::npos) {
            end = list.size();
        }
        const std::string line = list.substr(at, end - at);
        at = end + 1;
        std::vector<std::wstring> fields;
        for (std::size_t from = 0;;) {
            const std::size_t tab = line.find('\t', from);
            const std::string field = line.substr(from, tab - from);
            wchar_t wide[4096];
            const int n = MultiByteToWideChar(CP_UTF8, 0, field.c_str(), -1, wide, 4096);
            fields.push_back(n > 0 ? wide : L"");
            if (tab == std::string::npos) {
                break;
            }
            from = tab + 1;
        }
        if (fields.size() != 4 && fields.size() != 5) {
            continue;
        }
        Program program{fields[0], fields[1], fields[2] == L"-" ? L"" : fields[2],
                        fields[3] == L"stale"};
        if (fields.size() == 5 && fields[4] != L"-") {
            program.rounds = std::max(1, _wtoi(fields[4].c_str()));
        }
        if (GetFileAttributesW(program.path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            fail(L"no such program", program.path);
        }
        programs.push_back(program);
    }
    if (programs.empty()) {
        fail(L"no programs in", list_path);
    }

    // The canaries: what a launcher must never touch.
    make_directory(scratch);
    make_directory(scratch + L"\\canary_folder");
    write_file(scratch + L"\\canary.txt", "canary\n");
    write_file(scratch + L"\\canary_folder\\inside.txt", "inside\n");
    const std::vector<std::wstring> scratch_entries = entries_of(scratch);

    const std::wstring prefix_temp = default_temp();
    for (Program& program : programs) {
        if (!program.temp.empty()) {
            make_directory(program.temp);
            if (program.stale && entries_of(program.temp).empty()) {
                add_unrelated_entries(program.temp);
            }
        }
    }

    // Round 0 warms the caches and is not counted; each round starts one program later than the
    // one before, so that no program always follows the same one.
    for (int round = 0; round <= runs; ++round) {
        std::fprintf(stderr, "bench_growth: round %d of %d\n", round, runs);
        for (std::size_t k = 0; k < programs.size(); ++k) {
            Program& program = programs[(static_cast<std::size_t>(round) + k) % programs.size()];
            if (program.rounds > 0 && (round == 0 || round > program.rounds)) {
                continue;
            }
            const std::wstring& temp = program.temp.empty() ? prefix_temp : program.temp;
            if (program.stale) {
                add_stale_run_directories(temp);
            }
            if (!program.temp.empty()) {
                SetEnvironmentVariableW(L"TMP", program.temp.c_str());
                SetEnvironmentVariableW(L"TEMP", program.temp.c_str());
            }
            std::vector<std::wstring> before = entries_of(temp);
            RunTimes times{};
            const DWORD exit_code = run_program(program, scratch, server_fds, times);
            std::vector<std::wstring> left;
            const double gone_ms = wait_until_gone(temp, before, times.start, left);
            if (!program.temp.empty()) {
                SetEnvironmentVariableW(L"TMP", prefix_temp.c_str());
                SetEnvironmentVariableW(L"TEMP", prefix_temp.c_str());
            }
            if (exit_code != 0) {
                std::fprintf(stderr, "bench_growth: %ls exited with %lu\n", program.key.c_str(),
                             static_cast<unsigned long>(exit_code));
                return 1;
            }
            if (entries_of(scratch) != scratch_entries ||
                read_file(scratch + L"\\canary.txt") != "canary\n" ||
                read_file(scratch + L"\\canary_folder\\inside.txt") != "inside\n") {
                fail(L"the canaries changed after", program.key);
            }
            if (!left.empty()) {
                fail(L"a new entry in the temporary folder after", program.key + L": " + left[0]);
            }
            if (round > 0) {
                program.samples.push_back(times.exit_ms);
                program.gone_samples.push_back(gone_ms);
                if (program.stale) {
                    program.stale_left_total += stale_left(temp);
                }
            }
        }
    }

    for (const Program& program : programs) {
        std::printf("%ls\t%.1f\t%.1f\t%.1f\t%zu\t%.1f\t%.1f\t%.1f\t%.1f\t%ld\n",
                    program.key.c_str(), median(program.samples),
                    *std::min_element(program.samples.begin(), program.samples.end()),
                    *std::max_element(program.samples.begin(), program.samples.end()),
                    program.samples.size(),
                    program.stale ? program.stale_left_total / program.samples.size() : -1.0,
                    median(program.gone_samples),
                    *std::min_element(program.gone_samples.begin(), program.gone_samples.end()),
                    *std::max_element(program.gone_samples.begin(), program.gone_samples.end()),
                    program.most_descriptors);
    }
    std::fprintf(stderr, "bench_growth: process starts that Wine failed and were tried again: %d\n",
                 failed_starts);
    return 0;
}
