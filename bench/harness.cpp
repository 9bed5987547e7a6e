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
//   bench_harness.exe --indexed-unpack TARGET REPORT    (one sample of the indexed parts, below)
// The other programs are taken from the harness's own directory.

#include "bench/clock.h"
#include "launcher/launcher_state.h"
#include "launcher/launch_report.h"
#include "launcher/role.h"
#include "launcher/first_file.h"
#include "payload/indexed_unpacker.h"
#include "payload/payload_reader.h"
#include "payload/unpacker.h"
#include "launcher/cleanup.h"
#include "platform/process_start.h"

#include <windows.h>

#include <psapi.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

extern "C" const unsigned char bench_payload[];
extern "C" const std::uint64_t bench_payload_size;
// The same tree in the indexed form, written by the same writer at the same level.
extern "C" const unsigned char bench_indexed_payload[];
extern "C" const std::uint64_t bench_indexed_payload_size;

namespace {

constexpr std::size_t window_size = 131072;
constexpr std::size_t write_piece = 32768;
constexpr int process_start_repeats = 3;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_harness: %s (error %lu)\n", what,
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
}

std::wstring own_directory() {
    wchar_t path[4096];
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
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

// --- processes -------------------------------------------------------------------------------

struct MemoryPeaks {
    std::uint64_t working_set = 0;
    std::uint64_t private_bytes = 0;
    bool read = false;
};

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
                       bool watch_memory = false) {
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
    run.retried = process_start_retries() != retries_before;
    if (run.retried) {
        std::fprintf(stderr, "bench_harness: the start of %ls was retried\n", program.c_str());
    }
    if (watch_memory) {
        while (WaitForSingleObject(created.hProcess, 1) == WAIT_TIMEOUT) {
            take_peaks(created.hProcess, run.peaks);
        }
        take_peaks(created.hProcess, run.peaks);
    } else {
        WaitForSingleObject(created.hProcess, INFINITE);
    }
    run.ms = now_ms() - start;
    GetExitCodeProcess(created.hProcess, &run.exit_code);
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    return run;
}

// A launcher run with the counters watched: the parent's read by this process while it lives,
// the child's written by run_code into report.
ProcessRun run_watched_launcher(const std::wstring& launcher, const std::wstring& report,
                                MemoryPeaks& child) {
    DeleteFileW(report.c_str());
    SetEnvironmentVariableW(L"BENCH_MEMORY_REPORT", report.c_str());
    const ProcessRun run = run_program(launcher, L"", true);
    SetEnvironmentVariableW(L"BENCH_MEMORY_REPORT", nullptr);
    unsigned long long working_set = 0, private_bytes = 0, bulk = 0;
    if (FILE* file = _wfopen(report.c_str(), L"r")) {
        if (std::fscanf(file, "%llu %llu %llu", &working_set, &private_bytes, &bulk) == 3) {
            child = {working_set, private_bytes, true};
        }
        std::fclose(file);
    }
    DeleteFileW(report.c_str());
    return run;
}

// --- the payload, decoded once into memory for the write-only part ----------------------------

struct Record {
    std::wstring name;
    const unsigned char* contents;
    std::uint64_t size;
};

std::vector<unsigned char> record_stream;
std::vector<Record> records;

// Decodes the whole payload as the launcher's reader does: one context, one 128 KiB window,
// one decode call per refill; the window's contents go to sink. Stops at the end of the frame:
// bytes after it are the trailer, which the launcher never decodes either. Returns the number
// of decoded bytes and the decoder's own memory.
std::uint64_t decode_payload(const std::function<void(const unsigned char*, std::size_t)>& sink,
                             std::size_t* decoder_bytes = nullptr) {
    if (bench_payload_size < 3 || std::memcmp(bench_payload, "ZEQ", 3) != 0) {
        fail("the payload has no magic");
    }
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    auto* window = static_cast<unsigned char*>(std::malloc(window_size));
    if (decoder == nullptr || window == nullptr) {
        fail("out of memory");
    }
    ZSTD_inBuffer input{bench_payload + 3, bench_payload_size - 3, 0};
    std::uint64_t total = 0;
    for (;;) {
        ZSTD_outBuffer output{window, window_size, 0};
        const std::size_t status = ZSTD_decompressStream(decoder, &output, &input);
        if (ZSTD_isError(status)) {
            fail(ZSTD_getErrorName(status));
        }
        if (output.pos > 0) {
            sink(window, output.pos);
        }
        total += output.pos;
        if (status == 0 && output.pos < output.size) {
            break;
        }
        if (input.pos == input.size && output.pos == 0) {
            fail("the payload ends inside its frame");
        }
    }
    if (decoder_bytes != nullptr) {
        *decoder_bytes = ZSTD_sizeof_DCtx(decoder);
    }
    std::free(window);
    ZSTD_freeDCtx(decoder);
    return total;
}

void load_records() {
    decode_payload([](const unsigned char* bytes, std::size_t count) {
        record_stream.insert(record_stream.end(), bytes, bytes + count);
    });
    std::size_t at = 0;
    auto unit = [&]() -> wchar_t {
        if (at + 2 > record_stream.size()) {
            fail("the record stream ends inside a name");
        }
        const wchar_t value =
            static_cast<wchar_t>(record_stream[at] | (record_stream[at + 1] << 8));
        at += 2;
        return value;
    };
    for (;;) {
        Record record;
        for (wchar_t u; (u = unit()) != 0;) {
            record.name.push_back(u);
        }
        if (record.name.empty()) {
            break;
        }
        if (at + 8 > record_stream.size()) {
            fail("the record stream ends inside a size");
        }
        record.size = 0;
        for (int i = 0; i < 8; ++i) {
            record.size |= static_cast<std::uint64_t>(record_stream[at + i]) << (8 * i);
        }
        at += 8;
        if (record.size > record_stream.size() - at) {
            fail("the record stream ends inside contents");
        }
        record.contents = record_stream.data() + at;
        at += record.size;
        records.push_back(std::move(record));
    }
}

// --- the parts, with the launcher's own code where the launcher has it ------------------------

// A failure of the launcher's code ends the harness with the launcher's report.
void check(const LaunchError& error) {
    if (error) {
        end_with_report(error);
    }
}

// Each unpacking starts, as in a fresh launcher process, with no directory known.
// The unpackings that the parts run, each owned here as the launcher's main sequence owns its
// own.
RecordUnpack record_unpack;
IndexedUnpack indexed_unpack;

void forget_known_directories() {
    release_known_directories(record_unpack.known);
}

void write_tree(const std::wstring& target) {
    forget_known_directories();
    for (const Record& record : records) {
        const std::wstring path = target + L"\\" + record.name;
        check(create_parent_directories(record_unpack.known, path.c_str()));
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                        CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            fail("CreateFileW");
        }
        for (std::uint64_t done = 0; done < record.size;) {
            const DWORD piece =
                static_cast<DWORD>(std::min<std::uint64_t>(write_piece, record.size - done));
            DWORD written = 0;
            if (!WriteFile(file, record.contents + done, piece, &written, nullptr)) {
                fail("WriteFile");
            }
            done += piece;
        }
        CloseHandle(file);
    }
}

void set_target_dir(const std::wstring& target) {
    if (target.size() + 1 > target_dir_capacity) {
        fail("target directory too long");
    }
    std::wmemset(launcher_state.target_dir, L'\0', target_dir_capacity);
    std::wmemcpy(launcher_state.target_dir, target.c_str(), target.size());
}

// The launcher's end-of-run deletion, child already gone.
void remove_tree(const std::wstring& target) {
    set_target_dir(target);
    launcher_state.cleanup_armed = true;
    launcher_state.child_process = nullptr;
    cleanup_run();
    if (directory_exists(target)) {
        fail("the tree is still there after cleanup_run");
    }
}

const PayloadBytes payload = {bench_payload, bench_payload_size};
const PayloadBytes indexed_payload = {bench_indexed_payload, bench_indexed_payload_size};

void reset_first_file() {
    launcher_state.first_file_path[0] = L'\0';
}

// The parent's step of unpacking, exactly as the launcher runs it.
void launcher_unpack(const std::wstring& target) {
    launcher_state.role = LauncherRole::parent;
    set_target_dir(target);
    forget_known_directories();
    reset_first_file();
    check(open_payload_reader(record_unpack.reader, payload, launcher_state.cleanup_armed));
    check(unpack_records(record_unpack, unpack_target(launcher_state)));
    check(finish_payload_frame(record_unpack.reader));
    close_payload_reader(record_unpack.reader);
}

// The child's reading of the first record's name.
void launcher_child_first_record(const std::wstring& target) {
    launcher_state.role = LauncherRole::child;
    set_target_dir(target);
    reset_first_file();
    check(open_payload_reader(record_unpack.reader, payload, launcher_state.cleanup_armed));
    check(unpack_records(record_unpack, unpack_target(launcher_state)));
    close_payload_reader(record_unpack.reader);
    launcher_state.role = LauncherRole::parent;
}

// The parent's step of unpacking the indexed payload, as the launcher runs it: directories,
// files, then the frames on the unpacker's threads. Ends the process on any failure.
void launcher_indexed_unpack(const std::wstring& target) {
    launcher_state.role = LauncherRole::parent;
    set_target_dir(target);
    forget_known_directories();
    reset_first_file();
    PayloadIndex index;
    bool indexed = false;
    check(open_payload_index(indexed_payload, launcher_state.target_dir, index, indexed));
    if (!indexed) {
        fail("the indexed payload has no index");
    }
    check(unpack_indexed_payload(indexed_unpack, unpack_target(launcher_state), indexed_payload,
                                 index));
}

// The child's step with an index: the first name from it, no decoder.
void launcher_indexed_first_file(const std::wstring& target) {
    launcher_state.role = LauncherRole::child;
    set_target_dir(target);
    reset_first_file();
    check(locate_first_file(indexed_payload, record_unpack, unpack_target(launcher_state)));
    launcher_state.role = LauncherRole::parent;
}

// The launcher's reader asked in the unpacker's pattern (names 2 bytes at a time, sizes 8,
// contents in 32 KiB pieces), nothing written: the reader's share of an unpacking.
void launcher_read_only() {
    PayloadReader& reader = record_unpack.reader;
    check(open_payload_reader(reader, payload, launcher_state.cleanup_armed));
    static unsigned char piece[write_piece];
    for (;;) {
        unsigned char unit[2];
        std::size_t units = 0;
        do {
            check(read_payload_bytes(reader, unit, 2));
            ++units;
        } while (unit[0] != 0 || unit[1] != 0);
        if (units == 1) {
            check(finish_payload_frame(reader));
            break;
        }
        unsigned char size_bytes[8];
        check(read_payload_bytes(reader, size_bytes, 8));
        std::uint64_t size = 0;
        for (int i = 0; i < 8; ++i) {
            size |= static_cast<std::uint64_t>(size_bytes[i]) << (8 * i);
        }
        for (std::uint64_t done = 0; done < size;) {
            const std::uint64_t piece_bytes = std::min<std::uint64_t>(write_piece, size - done);
            check(read_payload_bytes(reader, piece, piece_bytes));
            done += piece_bytes;
        }
    }
    close_payload_reader(reader);
}

// Removal without the shell: files first, then directories, deepest first.
void remove_walk(const std::wstring& directory) {
    WIN32_FIND_DATAW found;
    const HANDLE search =
        FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &found,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring path = directory + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_walk(path);
            } else if (!DeleteFileW(path.c_str())) {
                fail("DeleteFileW");
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    if (!RemoveDirectoryW(directory.c_str())) {
        fail("RemoveDirectoryW");
    }
}

double load_main_library(const std::wstring& target) {
    const std::wstring path = target + L"\\" + records.front().name;
    const double start = now_ms();
    const HMODULE library =
        LoadLibraryExW(path.c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                           LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr || GetProcAddress(library, "run_code") == nullptr) {
        fail("LoadLibraryExW of the main library");
    }
    const double ms = now_ms() - start;
    FreeLibrary(library);
    return ms;
}

// --- statistics and output --------------------------------------------------------------------

struct Series {
    const char* label = "";
    std::vector<double> samples = {};

    double median() const {
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    double min() const { return *std::min_element(samples.begin(), samples.end()); }
    double max() const { return *std::max_element(samples.begin(), samples.end()); }
};

void print_row(const char* number, const Series& series) {
    std::printf("| %s | %s | %.1f | %.1f | %.1f |\n", number, series.label, series.median(),
                series.min(), series.max());
}

double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

std::uint64_t file_size(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        fail("GetFileAttributesExW");
    }
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// One sample of the indexed payload's parts, in a process of its own: the unpacker keeps its
// progress in process-wide state that starts at zero, as a launcher process, which unpacks
// once, has it; a second unpack in the same process would find every frame already taken. The
// harness starts itself for each sample. Writes the three times in ms to report.
int indexed_unpack_sample(const std::wstring& target, const std::wstring& report) {
    double start = now_ms();
    launcher_indexed_unpack(target);
    const double unpack_ms = now_ms() - start;
    start = now_ms();
    launcher_indexed_first_file(target);
    const double first_file_ms = now_ms() - start;
    // Untimed: every file there at the size the index gives.
    PayloadIndex index;
    bool indexed = false;
    check(open_payload_index(indexed_payload, launcher_state.target_dir, index, indexed));
    for (std::uint32_t i = 0; i < index.record_count; ++i) {
        const PayloadIndexRecord record = payload_index_record(index, i);
        std::wstring path = target + L"\\";
        for (std::uint32_t unit = 0; unit < record.name_units; ++unit) {
            path.push_back(static_cast<wchar_t>(
                payload_index_name_unit(index, std::uint64_t{record.name_offset} + unit)));
        }
        if (file_size(path) != record.size) {
            fail("the indexed unpack wrote a file of another size");
        }
    }
    start = now_ms();
    remove_tree(target);
    const double removal_ms = now_ms() - start;
    FILE* file = _wfopen(report.c_str(), L"w");
    if (file == nullptr) {
        fail("cannot write the sample's report");
    }
    std::fprintf(file, "%.3f %.3f %.3f\n", unpack_ms, first_file_ms, removal_ms);
    std::fclose(file);
    return 0;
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
    const std::wstring own_launcher = bin + L"\\bench_launcher.exe";
    const std::wstring self = bin + L"\\bench_harness.exe";
    const std::wstring aligned_launcher = bin + L"\\bench_launcher_aligned.exe";
    const std::wstring bare_launcher = bin + L"\\bench_launcher_bare.exe";
    const std::wstring trivial_manifest = bin + L"\\bench_trivial_manifest.exe";
    const std::wstring shell_start = bin + L"\\bench_shell_start.exe";
    const std::wstring trivial = bin + L"\\bench_trivial.exe";
    const std::wstring trivial_large = bin + L"\\bench_trivial_large.exe";
    const std::wstring trivial_large_aligned = bin + L"\\bench_trivial_large_aligned.exe";
    const std::wstring zlib_extractor = bin + L"\\bench_zlib_extract.exe";
    const bool packed_is_own = _wcsicmp(packed.c_str(), own_launcher.c_str()) == 0;
    const std::wstring temp = temp_directory();

    load_records();
    std::uint64_t tree_bytes = 0;
    for (const Record& record : records) {
        tree_bytes += record.size;
    }
    std::fprintf(stderr, "bench_harness: %zu records, %.1f MiB, payload %.1f MiB, %d runs\n",
                 records.size(), mib(tree_bytes), mib(bench_payload_size), runs);

    Series end_to_end{"packed executable, end to end"};
    Series decode{"decode only (libzstd, 128 KiB window, output discarded)"};
    Series write{"write only (32 KiB WriteFile calls, launcher's directory creation)"};
    Series child_start{"child start (CreateProcessW to exit, trivial executable)"};
    Series removal{"removal (launcher's cleanup_run, its own walk)"};
    Series zlib{"zlib extractor (per-file deflate -9; inflate and write)"};
    Series own_end_to_end{"launcher linked in this tree (bruvik_add_launcher), end to end"};
    Series aligned_end_to_end{"the same linked with --file-alignment=4096, end to end"};
    Series bare_end_to_end{"the same without resources (no manifest), end to end"};
    Series manifest_start{"child start of the trivial executable with the launcher's manifest"};
    Series shell_import_start{"child start of a trivial executable that imports shell32"};
    Series shell_delete_start{"the same deleting an empty directory with SHFileOperationW"};
    Series large_start{"start of a trivial executable carrying the payload"};
    Series large_aligned_start{"the same linked with --file-alignment=4096"};
    Series unpack{"launcher's own unpack (open, unpack_records, close) in-process"};
    Series role{"detect_child_role, child side (own image cached)"};
    Series first_record{"child's open_payload_reader + first record name"};
    Series library_load{"LoadLibraryExW of main.dll + GetProcAddress"};
    Series reader_only{"launcher's reader in the unpacker's request pattern, nothing written"};
    Series removal_walk{"removal by DeleteFileW/RemoveDirectoryW walk (no shell)"};
    Series indexed_end_to_end{"indexed payload, packed executable, end to end"};
    Series indexed_unpack{"launcher's parallel unpack, timed in a process of its own "
                          "(open_payload_index, unpack_indexed_payload: decode and write)"};
    Series indexed_removal{"removal of that tree (launcher's cleanup_run, its own walk)"};
    Series indexed_first_file{"child's locate_first_file from the index (no decoder)"};

    const int leftovers_before = count_run_directories(temp);
    wchar_t own_pid[16];
    std::swprintf(own_pid, 16, L"%lu", static_cast<unsigned long>(GetCurrentProcessId()));

    // Round 0 warms the caches and is not counted. Each round runs every step once, starting
    // one step later than the round before, so that no measurement always follows the same
    // one (a step that deletes 173 MiB slows the next few hundred milliseconds down).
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
    };
    std::vector<std::function<void()>> steps;
    steps.push_back([&] { launcher_run(end_to_end, packed); });
    steps.push_back([&] { launcher_run(indexed_end_to_end, indexed); });
    steps.push_back([&] {
        const std::wstring unpacked = temp + L"\\bench_indexed_" + std::to_wstring(round);
        const std::wstring sample = temp + L"\\bench_indexed_sample.txt";
        DeleteFileW(sample.c_str());
        const ProcessRun run =
            run_program(self, L"--indexed-unpack \"" + unpacked + L"\" \"" + sample + L"\"");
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
        keep(indexed_unpack, unpack_ms);
        keep(indexed_first_file, first_file_ms);
        keep(indexed_removal, removal_ms);
    });
    steps.push_back([&] {
        std::uint64_t discarded = 0;
        const double start = now_ms();
        const std::uint64_t decoded =
            decode_payload([&](const unsigned char* bytes, std::size_t) { discarded += bytes[0]; });
        keep(decode, now_ms() - start);
        if (decoded != record_stream.size()) {
            fail("decode-only produced another length");
        }
    });
    steps.push_back([&] {
        const std::wstring written = temp + L"\\bench_write_" + std::to_wstring(round);
        double start = now_ms();
        write_tree(written);
        keep(write, now_ms() - start);
        keep(library_load, load_main_library(written));
        start = now_ms();
        remove_tree(written);
        keep(removal, now_ms() - start);
    });
    steps.push_back([&] {
        const std::wstring extracted = temp + L"\\bench_zlib_" + std::to_wstring(round);
        const ProcessRun run = run_program(zlib_extractor, L"\"" + extracted + L"\"");
        if (run.exit_code != 0) {
            fail("the zlib extractor failed");
        }
        keep_run(zlib, run);
        const double start = now_ms();
        remove_walk(extracted);
        keep(removal_walk, now_ms() - start);
    });
    if (!packed_is_own) {
        steps.push_back([&] { launcher_run(own_end_to_end, own_launcher); });
    }
    steps.push_back([&] { launcher_run(aligned_end_to_end, aligned_launcher); });
    steps.push_back([&] { launcher_run(bare_end_to_end, bare_launcher); });
    steps.push_back([&] {
        // Process starts are short and noisy: three of each per round, interleaved.
        for (int repeat = 0; repeat < process_start_repeats; ++repeat) {
            keep_run(child_start, run_program(trivial, L""));
            keep_run(manifest_start, run_program(trivial_manifest, L""));
            keep_run(large_start, run_program(trivial_large, L""));
            keep_run(large_aligned_start, run_program(trivial_large_aligned, L""));
            keep_run(shell_import_start, run_program(shell_start, L""));
            const std::wstring empty = temp + L"\\bench_empty_" + std::to_wstring(round);
            if (!CreateDirectoryW(empty.c_str(), nullptr)) {
                fail("CreateDirectoryW");
            }
            keep_run(shell_delete_start, run_program(shell_start, L"\"" + empty + L"\""));
            if (directory_exists(empty)) {
                fail("SHFileOperationW left the empty directory");
            }
        }
    });
    steps.push_back([&] {
        const std::wstring unpacked = temp + L"\\bench_unpack_" + std::to_wstring(round);
        double start = now_ms();
        launcher_unpack(unpacked);
        keep(unpack, now_ms() - start);

        SetEnvironmentVariableW(L"BRUVIK_ONEFILE_PARENT", own_pid);
        start = now_ms();
        const bool child = detect_child_role();
        keep(role, now_ms() - start);
        SetEnvironmentVariableW(L"BRUVIK_ONEFILE_PARENT", nullptr);
        if (!child) {
            fail("detect_child_role did not recognise its own image");
        }

        start = now_ms();
        launcher_child_first_record(unpacked);
        keep(first_record, now_ms() - start);
        remove_tree(unpacked);
    });
    steps.push_back([&] {
        const double start = now_ms();
        launcher_read_only();
        keep(reader_only, now_ms() - start);
    });
    for (round = 0; round <= runs; ++round) {
        std::fprintf(stderr, "bench_harness: round %d of %d\n", round, runs);
        for (std::size_t k = 0; k < steps.size(); ++k) {
            steps[(static_cast<std::size_t>(round) + k) % steps.size()]();
        }
    }
    const int leftovers = count_run_directories(temp) - leftovers_before;

    // Memory: one more run of each with the counters watched; the child reports its own.
    const std::wstring report = temp + L"\\bench_child_memory.txt";
    DeleteFileW(report.c_str());
    SetEnvironmentVariableW(L"BENCH_MEMORY_REPORT", report.c_str());
    MemoryPeaks child_peaks, aligned_child_peaks, indexed_child_peaks;
    const ProcessRun watched = run_watched_launcher(packed, report, child_peaks);
    const ProcessRun indexed_watched = run_watched_launcher(indexed, report, indexed_child_peaks);
    const ProcessRun aligned_watched =
        run_watched_launcher(aligned_launcher, report, aligned_child_peaks);
    const std::wstring extracted = temp + L"\\bench_zlib_memory";
    const ProcessRun zlib_watched = run_program(zlib_extractor, L"\"" + extracted + L"\"", true);
    remove_tree(extracted);
    std::size_t decoder_bytes = 0;
    decode_payload([](const unsigned char*, std::size_t) {}, &decoder_bytes);
    const ProcessRun trivial_watched = run_program(trivial, L"", true);

    const double parts = decode.median() + write.median() + child_start.median() + removal.median();

    std::printf("Packed executable: %ls (%ls)\n\n", label.c_str(), packed.c_str());
    std::printf("Corpus: %zu files, %.1f MiB (%llu bytes); main library %ls, %.1f MiB.\n",
                records.size(), mib(tree_bytes), static_cast<unsigned long long>(tree_bytes),
                records.front().name.c_str(), mib(records.front().size));
    std::printf(
        "Payload: %.1f MiB (%llu bytes), %.1f %% of the record stream (%.2f : 1).\n\n",
        mib(bench_payload_size), static_cast<unsigned long long>(bench_payload_size),
        100.0 * static_cast<double>(bench_payload_size) / static_cast<double>(record_stream.size()),
        static_cast<double>(record_stream.size()) / static_cast<double>(bench_payload_size));
    std::printf("Under Wine, %d counted runs each (after one warm-up round; process starts (4), "
                "(4m), (4s), (4d), (a), (a2): %d each), in ms:\n\n",
                runs, runs * process_start_repeats);
    std::printf("| # | measurement | median | min | max |\n|---|---|---:|---:|---:|\n");
    print_row("1", end_to_end);
    print_row("2", decode);
    print_row("3", write);
    print_row("4", child_start);
    print_row("5", removal);
    std::printf("| | sum of 2 to 5 | %.1f | | |\n", parts);
    print_row("6", zlib);
    std::printf("\n| ratio | value |\n|---|---:|\n");
    std::printf("| (1) / ((2)+(3)+(4)+(5)) | %.3f |\n", end_to_end.median() / parts);
    std::printf("| (1) / (6) | %.3f |\n", end_to_end.median() / zlib.median());
    std::printf("| ((6)+(4)+(5)) / (1): a zlib launcher that also starts the app and cleans up |"
                " %.2f |\n",
                (zlib.median() + child_start.median() + removal.median()) / end_to_end.median());
    std::printf("\nRun directories left behind by the packed executables: %d. Process starts "
                "that Wine failed and that were made again (not timed): %ld.\n",
                leftovers, process_start_retries());

    std::printf("\nWhat a run holds besides the parts (ms, medians):\n\n");
    std::printf("| # | measurement | median | min | max |\n|---|---|---:|---:|---:|\n");
    if (!packed_is_own) {
        print_row("1a", own_end_to_end);
    }
    print_row("1b", aligned_end_to_end);
    print_row("1c", bare_end_to_end);
    print_row("4m", manifest_start);
    print_row("4s", shell_import_start);
    print_row("4d", shell_delete_start);
    print_row("a", large_start);
    print_row("a2", large_aligned_start);
    print_row("b", unpack);
    print_row("c", role);
    print_row("d", first_record);
    print_row("e", library_load);
    print_row("f", reader_only);
    print_row("g", removal_walk);

    // A run of the packed executable, piece by piece: the parent's start, its unpacking, the
    // child's start and its steps up to run_code, the deletion.
    const double pieces = 2 * large_start.median() + unpack.median() + role.median() +
                          first_record.median() + library_load.median() + removal.median();
    std::printf("\nAccounting for (1), ms (medians):\n\n| item | ms |\n|---|---:|\n");
    std::printf("| (1) measured | %.1f |\n", end_to_end.median());
    std::printf("| 2 x (a) + (b) + (c) + (d) + (e) + (5): the run piece by piece | %.1f |\n",
                pieces);
    std::printf("| (1) - sum of parts | %.1f |\n", end_to_end.median() - parts);
    std::printf("| of it: the parent's own process start, (a) | %.1f |\n", large_start.median());
    std::printf(
        "| of it: a large image instead of a trivial one for the child, (a) - (4) | %.1f |\n",
        large_start.median() - child_start.median());
    std::printf("| of it: unpacking in one pass against decode and write apart, (b) - (2) - (3) |"
                " %.1f |\n",
                unpack.median() - decode.median() - write.median());
    std::printf("| of it: the child's role test, first name and library load, (c) + (d) + (e) |"
                " %.1f |\n",
                role.median() + first_record.median() + library_load.median());
    std::printf("\nOn the fastest runs instead of the medians: (1) / sum of parts = %.3f, "
                "(1) / (6) = %.3f.\n",
                end_to_end.min() / (decode.min() + write.min() + child_start.min() + removal.min()),
                end_to_end.min() / zlib.min());

    std::printf("\nPeak memory (MiB; Wine's counters: working set = resident peak, private = "
                "PeakPagefileUsage):\n\n");
    std::printf("| process | peak working set | peak private bytes |\n|---|---:|---:|\n");
    auto memory_row = [](const char* name, const MemoryPeaks& peaks) {
        if (peaks.read) {
            std::printf("| %s | %.1f | %.1f |\n", name, mib(peaks.working_set),
                        mib(peaks.private_bytes));
        } else {
            std::printf("| %s | not readable | not readable |\n", name);
        }
    };
    memory_row("packed executable, parent (read by the harness)", watched.peaks);
    memory_row("packed executable, child (read in run_code)", child_peaks);
    memory_row("indexed payload (1i), parent (read by the harness)", indexed_watched.peaks);
    memory_row("indexed payload (1i), child (read in run_code)", indexed_child_peaks);
    memory_row("aligned launcher (1b), parent", aligned_watched.peaks);
    memory_row("aligned launcher (1b), child", aligned_child_peaks);
    memory_row("zlib extractor", zlib_watched.peaks);
    memory_row("trivial executable", trivial_watched.peaks);
    std::printf("\nThe decoder's own memory after decoding (ZSTD_sizeof_DCtx): %.1f MiB.\n",
                mib(decoder_bytes));

    // The indexed payload against the single-frame baseline above, from the same rounds.
    const double indexed_parts =
        indexed_unpack.median() + child_start.median() + indexed_removal.median();
    const std::uint64_t packed_bytes = file_size(packed);
    const std::uint64_t indexed_bytes = file_size(indexed);
    std::printf("\nThe indexed payload (the build tool's default form; the same writer at the same "
                "level), timed in the same rounds: payload %.1f MiB (%llu bytes), packed "
                "executable %ls, %.1f MiB.\n\n",
                mib(bench_indexed_payload_size),
                static_cast<unsigned long long>(bench_indexed_payload_size), indexed.c_str(),
                mib(indexed_bytes));
    std::printf("| # | measurement | median | min | max |\n|---|---|---:|---:|---:|\n");
    print_row("1i", indexed_end_to_end);
    print_row("bi", indexed_unpack);
    print_row("4", child_start);
    print_row("5i", indexed_removal);
    std::printf("| | sum of bi, 4 and 5i | %.1f | | |\n", indexed_parts);
    print_row("di", indexed_first_file);
    std::printf("\n| figure | value | target |\n|---|---:|---:|\n");
    std::printf("| (1i) / (1): end to end, indexed against single-frame | %.3f | at most 0.40 |\n",
                indexed_end_to_end.median() / end_to_end.median());
    std::printf("| (1i) / ((bi)+(4)+(5i)): end to end against its parts | %.3f | at most 1.10 |\n",
                indexed_end_to_end.median() / indexed_parts);
    std::printf("| payload bytes, indexed / single-frame | %.3f | at most 1.05 |\n",
                static_cast<double>(bench_indexed_payload_size) /
                    static_cast<double>(bench_payload_size));
    std::printf("| packed executable bytes, indexed / single-frame | %.3f | |\n",
                static_cast<double>(indexed_bytes) / static_cast<double>(packed_bytes));
    if (indexed_watched.peaks.read) {
        std::printf("| parent's peak private bytes, indexed (MiB) | %.1f | at most 64 |\n",
                    mib(indexed_watched.peaks.private_bytes));
    }
    if (indexed_child_peaks.read && child_peaks.read) {
        std::printf("| child's peak private bytes, indexed - single-frame (MiB) | %.1f | below 0: "
                    "no decoder |\n",
                    mib(indexed_child_peaks.private_bytes) - mib(child_peaks.private_bytes));
    }
    std::printf("| (1i) / (6): against the zlib extractor | %.3f | |\n",
                indexed_end_to_end.median() / zlib.median());
    // As for (1): the parent's own start and the child's steps up to run_code are outside the
    // parts; (a) is a start of the single-frame payload's image size.
    std::printf("\n(1i) piece by piece, 2 x (a) + (bi) + (c) + (di) + (e) + (5i): %.1f ms, against "
                "(1i) measured %.1f ms.\n",
                2 * large_start.median() + indexed_unpack.median() + role.median() +
                    indexed_first_file.median() + library_load.median() + indexed_removal.median(),
                indexed_end_to_end.median());
    std::printf("\nOn the fastest runs instead of the medians: (1i) / (1) = %.3f, (1i) / sum of "
                "its parts = %.3f.\n",
                indexed_end_to_end.min() / end_to_end.min(),
                indexed_end_to_end.min() /
                    (indexed_unpack.min() + child_start.min() + indexed_removal.min()));
    return leftovers == 0 ? 0 : 1;
}
