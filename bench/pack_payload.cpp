// Packs the benchmark corpus with the build tool's own payload writer (level 19, a 128 MiB
// window, every core), in the single-frame form: the harness times the sequential reader's
// parts, which decode that form (the growth run measures both forms end to end). Writes, besides
// the payload, the raw record stream it compresses (for the zstd command-line comparison) and
// the records' names in payload order (for the zlib archive).
//   bench_pack FOLDER MAIN_LIBRARY PAYLOAD RECORD_STREAM MANIFEST
// Prints the packing time in milliseconds, the payload's length and the record stream's length.

#include "tool/folder_records.h"
#include "tool/payload_writer.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A writer without the indexed form writes only the single-frame one and has no such option.
template <typename Options>
void ask_single_frame(Options& options) {
    if constexpr (requires { options.single_frame; }) {
        options.single_frame = true;
    }
}

void put_u16(std::ofstream& out, char16_t unit) {
    const char bytes[2] = {static_cast<char>(unit & 0xff), static_cast<char>(unit >> 8)};
    out.write(bytes, 2);
}

bool write_record_stream(const std::filesystem::path& output,
                         const std::vector<PayloadRecord>& records) {
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(1 << 20);
    for (const PayloadRecord& record : records) {
        for (char16_t unit : record.name) {
            put_u16(out, unit);
        }
        put_u16(out, 0);
        char size[8];
        for (int i = 0; i < 8; ++i) {
            size[i] = static_cast<char>((record.size >> (8 * i)) & 0xff);
        }
        out.write(size, 8);
        std::ifstream in(record.source, std::ios::binary);
        for (std::uint64_t left = record.size; left > 0;) {
            const std::size_t n = left < chunk.size() ? left : chunk.size();
            if (!in.read(chunk.data(), static_cast<std::streamsize>(n))) {
                return false;
            }
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    put_u16(out, 0);
    return static_cast<bool>(out);
}

bool write_manifest(const std::filesystem::path& output,
                    const std::vector<PayloadRecord>& records) {
    std::ofstream out(output, std::ios::trunc);
    for (const PayloadRecord& record : records) {
        // The corpus's names are ASCII.
        for (char16_t unit : record.name) {
            if (unit > 0x7f) {
                return false;
            }
            out.put(static_cast<char>(unit));
        }
        out.put('\n');
    }
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: bench_pack FOLDER MAIN_LIBRARY PAYLOAD RECORD_STREAM MANIFEST\n");
        return 2;
    }
    std::vector<PayloadRecord> records;
    std::string error;
    if (!collect_folder_records(argv[1], argv[2], records, error)) {
        std::fprintf(stderr, "bench_pack: %s\n", error.c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    PayloadWriteOptions options;
    ask_single_frame(options);
    const PayloadWriteResult result = write_payload(argv[3], records, options);
    const auto end = std::chrono::steady_clock::now();
    if (!result) {
        std::fprintf(stderr, "bench_pack: %s\n", result.error.c_str());
        return 1;
    }
    if (!write_record_stream(argv[4], records) || !write_manifest(argv[5], records)) {
        std::fprintf(stderr, "bench_pack: cannot write the record stream or the manifest\n");
        return 1;
    }
    std::printf("%.0f %llu %llu %zu\n",
                std::chrono::duration<double, std::milli>(end - start).count(),
                static_cast<unsigned long long>(result.payload_length),
                static_cast<unsigned long long>(result.decoded_length), records.size());
    return 0;
}
