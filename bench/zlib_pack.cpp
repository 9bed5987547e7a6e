// Writes the zlib archive of an application folder (see zlib_archive.h) as zlib-based
// launchers build theirs: each file compressed on its own at level 9. Files are compressed on
// all cores; the archive keeps the order of the manifest.
//   bench_zlib_pack.exe FOLDER MANIFEST OUTPUT
// MANIFEST lists the records' names in payload order, one UTF-8 line each.

#include "zlib_archive.h"

#include <windows.h>

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// The main thread sets the name before the workers start; one worker fills the other fields, and
// the main thread reads them after the joins, so no field needs a lock.
struct Entry {
    std::wstring name;
    std::uint64_t size = 0;
    std::string compressed;
    bool failed = false;
};

std::wstring widen(const std::string& text) {
    // The first call only measures. The length is passed explicitly, so the count includes no
    // terminator and the string ends with the last character.
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        units);
    return result;
}

void compress_entry(const std::wstring& folder, Entry& entry) {
    std::ifstream input((folder + L"\\" + entry.name).c_str(), std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(input)),
                               std::istreambuf_iterator<char>());
    // Reading through the buffer iterators leaves the stream's state alone, so what shows here is
    // a failed open, which sets failbit without eofbit. An empty file passes and gets a short zlib
    // stream with size 0.
    if (!input.good() && !input.eof()) {
        entry.failed = true;
        return;
    }
    entry.size = contents.size();
    // Goes in as the room available, the worst case for this input, and comes back from compress2
    // as the bytes used, to which the buffer is then cut.
    uLongf length = compressBound(static_cast<uLong>(contents.size()));
    entry.compressed.resize(length);
    if (compress2(reinterpret_cast<Bytef*>(entry.compressed.data()), &length,
                  reinterpret_cast<const Bytef*>(contents.data()),
                  static_cast<uLong>(contents.size()), 9) != Z_OK) {
        entry.failed = true;
        return;
    }
    entry.compressed.resize(length);
}

// Appends value low byte first, as many bytes as T has: 0x0102 as a std::uint16_t gives 02 01.
// Callers name T explicitly, since it fixes the field's width in the archive.
template <typename T>
void put(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof value; ++i) {
        out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
    }
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_zlib_pack FOLDER MANIFEST OUTPUT\n");
        return 2;
    }
    const std::wstring folder = argv[1];
    std::vector<Entry> entries;
    std::ifstream manifest(argv[2]);
    for (std::string line; std::getline(manifest, line);) {
        if (!line.empty()) {
            Entry entry;
            entry.name = widen(line);
            entries.push_back(std::move(entry));
        }
    }
    if (entries.empty()) {
        std::fprintf(stderr, "bench_zlib_pack: empty manifest\n");
        return 2;
    }

    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    const unsigned worker_count = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown; one worker then does
    // everything.
    for (unsigned i = 0; i < (worker_count == 0 ? 1 : worker_count); ++i) {
        workers.emplace_back([&] {
            // The atomic increment gives each index to one worker only, and entries keeps its size
            // while they run. A worker ends on its first index past the end.
            for (std::size_t index; (index = next++) < entries.size();) {
                compress_entry(folder, entries[index]);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }

    std::ofstream output(argv[3], std::ios::binary | std::ios::trunc);
    std::string header(reinterpret_cast<const char*>(zlib_archive_magic), 4);
    put<std::uint32_t>(header, static_cast<std::uint32_t>(entries.size()));
    output.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (const Entry& entry : entries) {
        // The header's count already covers every entry, so none can be left out; the first
        // failure in manifest order ends the run.
        if (entry.failed) {
            std::fprintf(stderr, "bench_zlib_pack: cannot compress %ls\n", entry.name.c_str());
            return 1;
        }
        std::string head;
        put<std::uint16_t>(head, static_cast<std::uint16_t>(entry.name.size()));
        for (wchar_t unit : entry.name) {
            put<std::uint16_t>(head, static_cast<std::uint16_t>(unit));
        }
        put<std::uint64_t>(head, entry.size);
        put<std::uint64_t>(head, entry.compressed.size());
        output.write(head.data(), static_cast<std::streamsize>(head.size()));
        output.write(entry.compressed.data(),
                     static_cast<std::streamsize>(entry.compressed.size()));
    }
    // Closing flushes what is still buffered, so the check after it covers late write errors as
    // well as earlier ones, which stay set in the stream.
    output.close();
    if (!output) {
        std::fprintf(stderr, "bench_zlib_pack: cannot write the archive\n");
        return 1;
    }
    return 0;
}
