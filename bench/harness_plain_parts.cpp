/*
 * Decodes the linked-in payload with libzstd, splits the decoded stream into records, and provides
 * a plain directory removal and a timed library load. decode_payload hands each filled window to a
 * sink; load_corpus uses it to collect the whole stream and then parses that in place.
 * load_main_library takes the library's name from the resulting corpus and expects the tree to be
 * on disk under the target already. Malformed data or a failed system call ends the harness
 * through fail.
 */
#include "bench/harness_plain_parts.h"

#include "bench/clock.h"
#include "bench/harness_measure.h"
#include "common/payload_format.h"

#include <windows.h>

#include <zstd.h>

#include <cstdlib>
#include <cstring>

namespace harness {

namespace {

// 128 KiB is also the largest block zstd produces, so one window can hold any decoded block.
constexpr std::size_t window_size = 131072;

} // namespace

// The window is reused for each call, so sink must copy whatever it wants to keep.
std::uint64_t decode_payload(const std::function<void(const unsigned char*, std::size_t)>& sink,
                             std::size_t* decoder_bytes) {
    if (bench_payload_size < payload_magic_size ||
        std::memcmp(bench_payload, payload_magic, payload_magic_size) != 0) {
        fail("the payload has no magic");
    }
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    auto* window = static_cast<unsigned char*>(std::malloc(window_size));
    if (decoder == nullptr || window == nullptr) {
        fail("out of memory");
    }
    // Decoding starts behind the magic, which is not part of the zstd frame.
    ZSTD_inBuffer input{bench_payload + payload_magic_size, bench_payload_size - payload_magic_size,
                        0};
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
        // With no input left and nothing produced, another call could not get further, and the
        // loop would never end.
        if (input.pos == input.size && output.pos == 0) {
            fail("the payload ends inside its frame");
        }
    }
    // Must come before the context is freed; by now its size includes the buffers allocated while
    // decoding.
    if (decoder_bytes != nullptr) {
        *decoder_bytes = ZSTD_sizeof_DCtx(decoder);
    }
    std::free(window);
    ZSTD_freeDCtx(decoder);
    return total;
}

// A record is a zero-terminated UTF-16 name, an 8-byte size and the contents; an empty name ends
// the stream. The stream is decoded completely before parsing, because growing the vector could
// move its bytes and leave the contents pointers dangling. For the same reason stream must not be
// changed afterwards.
Corpus load_corpus() {
    Corpus corpus;
    std::vector<unsigned char>& stream = corpus.stream;
    decode_payload([&](const unsigned char* bytes, std::size_t count) {
        stream.insert(stream.end(), bytes, bytes + count);
    });
    std::size_t at = 0;
    auto unit = [&]() -> wchar_t {
        if (at + 2 > stream.size()) {
            fail("the record stream ends inside a name");
        }
        // Low byte first: 0x41 0x00 gives the letter A.
        const wchar_t value = static_cast<wchar_t>(stream[at] | (stream[at + 1] << 8));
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
        if (at + 8 > stream.size()) {
            fail("the record stream ends inside a size");
        }
        record.size = 0;
        for (int i = 0; i < 8; ++i) {
            // Little-endian as well: the bytes 00 01 followed by six zeros give 256.
            record.size |= static_cast<std::uint64_t>(stream[at + i]) << (8 * i);
        }
        at += 8;
        // Comparing with the bytes left, rather than adding size to at, cannot overflow on a huge
        // size; at is never past the end here.
        if (record.size > stream.size() - at) {
            fail("the record stream ends inside contents");
        }
        record.contents = stream.data() + at;
        at += record.size;
        corpus.records.push_back(std::move(record));
    }
    return corpus;
}

void remove_walk(const std::wstring& directory) {
    WIN32_FIND_DATAW found;
    const HANDLE search =
        FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &found,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // Following these two would walk the same directory again or climb into its parent.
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
        // The search holds the directory open, so it is closed before the directory itself is
        // removed.
        FindClose(search);
    }
    if (!RemoveDirectoryW(directory.c_str())) {
        fail("RemoveDirectoryW");
    }
}

// The time covers the load and the export lookup but not FreeLibrary, which drops this call's
// reference so that the file is not kept in use. The search flags make the loader look for
// dependencies beside the library, which requires target to be a full path.
double load_main_library(const Corpus& corpus, const std::wstring& target) {
    const std::wstring path = target + L"\\" + corpus.records.front().name;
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

} // namespace harness
