// A zlib-based extractor, as zlib-based launchers unpack at start: the archive in its read-only
// data holds each file deflated on its own; each is inflated in 32 KiB pieces and written with
// one WriteFile call per piece, below the directory given as the first argument. Directories
// are created by the launcher's own code, so that only the codec differs from the launcher.
//   bench_zlib_extract.exe TARGET_DIRECTORY

#include "zlib_archive.h"

#include "launcher/launcher_state.h"
#include "payload/unpacker.h"

#include <windows.h>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

extern "C" const unsigned char bench_zlib_archive[];
extern "C" const std::uint64_t bench_zlib_archive_size;

namespace {

constexpr std::size_t piece_size = 32768;
unsigned char piece[piece_size];
wchar_t path[4096];
// The directories made so far, as the launcher's unpacking keeps them.
KnownDirectories known_directories;

std::uint64_t take(const unsigned char*& at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    }
    at += bytes;
    return value;
}

bool extract_entry(const unsigned char*& at, const wchar_t* target) {
    const std::size_t name_units = take(at, 2);
    const std::size_t target_units = std::wcslen(target);
    if (target_units + 1 + name_units + 1 > sizeof path / sizeof path[0]) {
        return false;
    }
    std::wmemcpy(path, target, target_units);
    path[target_units] = L'\\';
    for (std::size_t i = 0; i < name_units; ++i) {
        path[target_units + 1 + i] = static_cast<wchar_t>(take(at, 2));
    }
    path[target_units + 1 + name_units] = L'\0';
    const std::uint64_t size = take(at, 8);
    const std::uint64_t compressed_size = take(at, 8);

    if (create_parent_directories(known_directories, path)) {
        return false;
    }
    const HANDLE file =
        CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        CloseHandle(file);
        return false;
    }
    stream.next_in = const_cast<Bytef*>(at);
    stream.avail_in = static_cast<uInt>(compressed_size);
    std::uint64_t written = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = piece;
        stream.avail_out = piece_size;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            break;
        }
        const DWORD produced = static_cast<DWORD>(piece_size - stream.avail_out);
        DWORD done = 0;
        if (produced > 0 && !WriteFile(file, piece, produced, &done, nullptr)) {
            break;
        }
        written += produced;
    }
    inflateEnd(&stream);
    CloseHandle(file);
    at += compressed_size;
    return status == Z_STREAM_END && written == size;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (__argc != 2) {
        return 2;
    }
    const unsigned char* at = bench_zlib_archive;
    if (bench_zlib_archive_size < 8 || std::memcmp(at, zlib_archive_magic, 4) != 0) {
        return 2;
    }
    at += 4;
    const std::uint64_t count = take(at, 4);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!extract_entry(at, __wargv[1])) {
            return 1;
        }
    }
    return 0;
}
