// Reads one of the embedded test payloads through the payload reader, the way the unpacker
// does, and prints what it got:
//
//   payload_probe FIXTURE records   every record: names 2 bytes, sizes 8 bytes, contents in
//                                   requests of at most 32768 bytes; after the terminator
//                                   finishes its frame and closes the reader
//   payload_probe FIXTURE windows   the same with content requests of 1 to 262147 bytes, many
//                                   of them longer than the reader's window
//   payload_probe FIXTURE first     only the first record's name, as the sequential reader
//                                   gives it
//   payload_probe FIXTURE child     the first record's path as the child role finds it
//                                   (locate_first_file), below C:\run; printed without that
//
// Standard output: one line "NAME<tab>SIZE<tab>HASH" per record (units outside printable ASCII
// as <xxxx>; HASH the 64-bit FNV-1a of the contents), or "first<tab>NAME". A reader failure
// ends the process with its own message and exit code 2. At exit, whatever the path, standard
// error gets the reader's allocation state.

#include "launcher/first_file.h"
#include "payload/indexed_unpacker.h"
#include "payload/payload_reader.h"
#include "tests/tool/fixture_contents.h"
#include "tests/windows/payload/probe_fixtures.h"
#include "tests/windows/support/report_failure.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>

namespace {

// The probe's one reading, whose state is reported at the exit, and the cleanup that its
// opening arms.
RecordUnpack probe;
std::atomic<bool> cleanup_armed;

unsigned char contents_buffer[262147];

constexpr std::uint64_t window_crossing_requests[] = {1, 131071, 7, 131073, 262147, 3, 32768};

void report_reader_state() {
    std::fprintf(stderr, "reader: window %s, decoder %s, cleanup %s\n",
                 probe.reader.buffer != nullptr ? "allocated" : "none",
                 probe.reader.decoder != nullptr ? "allocated" : "none",
                 cleanup_armed.load() ? "armed" : "not armed");
}

// The name's units up to its terminator, printable; empty for the stream's terminator.
std::string read_name() {
    std::string name;
    for (;;) {
        unsigned char unit_bytes[2];
        report_failure(read_payload_bytes(probe.reader, unit_bytes, 2));
        const unsigned unit = unit_bytes[0] | unit_bytes[1] << 8;
        if (unit == 0) {
            return name;
        }
        if (unit >= 0x20 && unit < 0x7F) {
            name.push_back(static_cast<char>(unit));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "<%04x>", unit);
            name += escaped;
        }
    }
}

int read_records(bool window_crossing) {
    std::size_t next_request = 0;
    for (;;) {
        const std::string name = read_name();
        if (name.empty()) {
            report_failure(finish_payload_frame(probe.reader));
            close_payload_reader(probe.reader);
            return 0;
        }
        unsigned char size_bytes[8];
        report_failure(read_payload_bytes(probe.reader, size_bytes, 8));
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i) {
            size = size << 8 | size_bytes[i];
        }
        std::uint64_t hash = fixture_hash_start;
        for (std::uint64_t left = size; left > 0;) {
            std::uint64_t request = 32768;
            if (window_crossing) {
                request =
                    window_crossing_requests[next_request++ % std::size(window_crossing_requests)];
            }
            if (request > left) {
                request = left;
            }
            report_failure(read_payload_bytes(probe.reader, contents_buffer, request));
            hash = fixture_hash(hash, contents_buffer, static_cast<std::size_t>(request));
            left -= request;
        }
        std::printf("%s\t%" PRIu64 "\t%016" PRIx64 "\n", name.c_str(), size, hash);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::atexit(report_reader_state);
    if (argc != 3) {
        std::fprintf(stderr, "usage: payload_probe FIXTURE records|windows|first\n");
        return 1;
    }
    const ProbeFixture* fixture = nullptr;
    for (std::size_t i = 0; i < probe_fixture_count; ++i) {
        if (std::strcmp(probe_fixtures[i].name, argv[1]) == 0) {
            fixture = &probe_fixtures[i];
        }
    }
    if (fixture == nullptr) {
        std::fprintf(stderr, "no fixture '%s'\n", argv[1]);
        return 1;
    }
    const PayloadBytes payload = {fixture->bytes, *fixture->length};
    const std::string mode = argv[2];
    if (mode == "child") {
        wchar_t first_file_path[first_file_path_capacity];
        report_failure(locate_first_file(payload, L"C:\\run", first_file_path));
        std::printf("first\t%ls\n", first_file_path + 7);
        return 0;
    }
    report_failure(open_payload_reader(probe.reader, payload, cleanup_armed));

    if (mode == "first") {
        std::printf("first\t%s\n", read_name().c_str());
        return 0;
    }
    if (mode == "records" || mode == "windows") {
        return read_records(mode == "windows");
    }
    std::fprintf(stderr, "unknown mode '%s'\n", argv[2]);
    return 1;
}
