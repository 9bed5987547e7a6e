// Writes every case of the name table (tests/common/payload_name_cases.h) as two payloads for
// the launcher's tests, the names as given whatever they are:
//
//   make_name_fixtures OUTPUT_DIR MAIN_DLL
//
// OUTPUT_DIR/case-N-sequential.zeq (one frame, no index) and OUTPUT_DIR/case-N-indexed.zeq (the
// build tool's form), N the case's place in the table from 0: MAIN_DLL as main.dll, then a
// record of 10 bytes for each of the case's names. Both forms carry checksums.

#include "tests/common/payload_name_cases.h"
#include "tests/tool/payload/payload_test_forms.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_name_fixtures OUTPUT_DIR MAIN_DLL\n");
        return 1;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string main_library((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        std::fprintf(stderr, "make_name_fixtures: cannot read %s\n", argv[2]);
        return 1;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const std::vector<PayloadNameCase>& cases = payload_name_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<PayloadRecord> records = {memory_record(u"main.dll", main_library)};
        for (const std::u16string_view name : cases[i].names) {
            records.push_back(memory_record(std::u16string(name), "ten bytes."));
        }
        for (const bool indexed : {false, true}) {
            PayloadTestWriteOptions options;
            options.compression_level = 3;
            options.worker_count = 0;
            options.single_frame = !indexed;
            options.any_names = true;
            const std::string file =
                "case-" + std::to_string(i) + (indexed ? "-indexed.zeq" : "-sequential.zeq");
            const PayloadWriteResult result = write_payload(folder / file, records, options);
            if (!result) {
                std::fprintf(stderr, "make_name_fixtures: %s: %s\n", file.c_str(),
                             result.error.c_str());
                return 1;
            }
        }
    }
    return 0;
}
