#include "bench/harness_launcher_parts.h"

#include "bench/clock.h"
#include "bench/harness_measure.h"
#include "launcher/cleanup.h"
#include "launcher/first_file.h"
#include "launcher/launch_report.h"
#include "launcher/launcher_state.h"
#include "launcher/role.h"
#include "payload/indexed_unpacker.h"
#include "payload/payload_reader.h"
#include "payload/unpacker.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace harness {

namespace {

// A failure of the launcher's code ends the harness with the launcher's report.
void check(const LaunchError& error) {
    if (error) {
        end_with_report(error);
    }
}

// The run's state of the parts, the harness's own (the console handler is not involved), and
// the unpackings that they run, each owned here as the launcher's steps own their own.
LauncherState state;
RecordUnpack record_unpack;
IndexedUnpack indexed_unpack;
wchar_t first_file_path[first_file_path_capacity];

const PayloadBytes payload = {bench_payload, bench_payload_size};
const PayloadBytes indexed_payload = {bench_indexed_payload, bench_indexed_payload_size};

// Each unpacking starts, as in a fresh launcher process, with no directory known.
void forget_known_directories() {
    release_known_directories(record_unpack.known);
}

void set_target_dir(const std::wstring& target) {
    if (target.size() + 1 > target_dir_capacity) {
        fail("target directory too long");
    }
    std::wmemset(state.target_dir, L'\0', target_dir_capacity);
    std::wmemcpy(state.target_dir, target.c_str(), target.size());
}

// The parent's step of unpacking the indexed payload, as the launcher runs it: directories,
// files, then the frames on the unpacker's threads. Ends the process on any failure.
void launcher_indexed_unpack(const std::wstring& target) {
    set_target_dir(target);
    forget_known_directories();
    PayloadIndex index;
    bool indexed = false;
    check(open_payload_index(indexed_payload, state.target_dir, index, indexed));
    if (!indexed) {
        fail("the indexed payload has no index");
    }
    check(unpack_indexed_payload(indexed_unpack, unpack_target(state), indexed_payload, index));
}

// The child's step with an index: the first name from it, no decoder.
void launcher_indexed_first_file(const std::wstring& target) {
    set_target_dir(target);
    check(locate_first_file(indexed_payload, state.target_dir, first_file_path));
}

} // namespace

void write_tree(const Corpus& corpus, const std::wstring& target) {
    forget_known_directories();
    for (const Record& record : corpus.records) {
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

void remove_tree(const std::wstring& target) {
    set_target_dir(target);
    state.cleanup_armed = true;
    state.child_process = nullptr;
    cleanup_run(state);
    if (directory_exists(target)) {
        fail("the tree is still there after cleanup_run");
    }
}

void launcher_unpack(const std::wstring& target) {
    set_target_dir(target);
    forget_known_directories();
    check(open_payload_reader(record_unpack.reader, payload, state.cleanup_armed));
    check(unpack_records(record_unpack, unpack_target(state)));
    check(finish_payload_frame(record_unpack.reader));
    close_payload_reader(record_unpack.reader);
}

bool launcher_detects_child() {
    bool child = false;
    return !detect_child_role(child) && child;
}

void launcher_child_first_record(const std::wstring& target) {
    set_target_dir(target);
    check(locate_first_file(payload, state.target_dir, first_file_path));
}

void launcher_read_only() {
    PayloadReader& reader = record_unpack.reader;
    check(open_payload_reader(reader, payload, state.cleanup_armed));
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

// One sample of the indexed parts, in a process of its own as a launcher's unpacking is: the
// harness starts itself for each, so that no sample finds the file cache or the heap of another.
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
    check(open_payload_index(indexed_payload, state.target_dir, index, indexed));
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

} // namespace harness
