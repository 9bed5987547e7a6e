#pragma once
// The harness's in-process parts that do without the launcher's code: the payload decoded by
// libzstd alone (the decode-only part, and the tree in memory that the write-only part writes),
// the plain removal walk and the load of the main library.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" const unsigned char bench_payload[];
extern "C" const std::uint64_t bench_payload_size;
// The same tree in the indexed form, written by the same writer at the same level.
extern "C" const unsigned char bench_indexed_payload[];
extern "C" const std::uint64_t bench_indexed_payload_size;

namespace harness {

// The launcher's unpacker writes in pieces of this size.
constexpr std::size_t write_piece = 32768;

struct Record {
    std::wstring name;
    const unsigned char* contents;
    std::uint64_t size;
};

// The single-frame payload decoded once: its record stream and the records in it, whose
// contents point into the stream. The first record is the main library.
struct Corpus {
    std::vector<unsigned char> stream;
    std::vector<Record> records;
};

// Decodes the whole payload as the launcher's reader does: one context, one 128 KiB window,
// one decode call per refill; the window's contents go to sink. Stops at the end of the frame:
// bytes after it are the trailer, which the launcher never decodes either. Returns the number
// of decoded bytes and the decoder's own memory.
std::uint64_t decode_payload(const std::function<void(const unsigned char*, std::size_t)>& sink,
                             std::size_t* decoder_bytes = nullptr);

Corpus load_corpus();

// Removal without the shell: files first, then directories, deepest first.
void remove_walk(const std::wstring& directory);

// The milliseconds of LoadLibraryExW of the main library in target, as the child loads it, and
// of finding run_code in it.
double load_main_library(const Corpus& corpus, const std::wstring& target);

} // namespace harness
