// Packs the benchmark corpus with the build tool's own payload writer (level 19, every core)
// twice: in the single-frame form (a 128 MiB window), whose sequential reading the harness
// splits into its parts, and in the default indexed form, which the harness times beside it.
// Writes, besides the payloads, the raw record stream they compress (for the zstd command-line
// comparison) and the records' names in payload order (for the zlib archive).
//   bench_pack FOLDER MAIN_LIBRARY PAYLOAD RECORD_STREAM MANIFEST INDEXED_PAYLOAD
// Prints the single-frame packing time in milliseconds, that payload's length, the record
// stream's length, the number of records, then the indexed packing time and payload length.

#include "tool/folder/folder_records.h"
#include "tool/payload/payload_writer.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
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
    if (argc != 7) {
        std::fprintf(stderr, "usage: bench_pack FOLDER MAIN_LIBRARY PAYLOAD RECORD_STREAM MANIFEST "
                             "INDEXED_PAYLOAD\n");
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
    const PayloadWriteResult indexed = write_payload(argv[6], records);
    const auto indexed_end = std::chrono::steady_clock::now();
    for (const PayloadWriteResult* written : {&result, &indexed}) {
        if (!*written) {
            std::fprintf(stderr, "bench_pack: %s\n", written->error.c_str());
            return 1;
        }
    }
    if (!write_record_stream(argv[4], records) || !write_manifest(argv[5], records)) {
        std::fprintf(stderr, "bench_pack: cannot write the record stream or the manifest\n");
        return 1;
    }
    std::printf("%.0f %llu %llu %zu %.0f %llu\n",
                std::chrono::duration<double, std::milli>(end - start).count(),
                static_cast<unsigned long long>(result.payload_length),
                static_cast<unsigned long long>(result.decoded_length), records.size(),
                std::chrono::duration<double, std::milli>(indexed_end - end).count(),
                static_cast<unsigned long long>(indexed.payload_length));
    return 0;
}
