// Runs payload_probe over the fixture payloads (tests/windows/payload/CMakeLists.txt) and
// checks every record it read, every failure message and the reader's state at exit.

#include "tests/tool/fixture_contents.h"
#include "tests/windows/support/process.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Record {
    const char* name;
    std::size_t size;
    std::uint64_t seed; // the record's position in the fixture
};

const std::vector<Record> plain = {
    {"main.dll", 3000, 0}, {"sub\\data.bin", 5000, 1}, {"empty.txt", 0, 2}, {"also_empty", 0, 3}};

// The same records in the indexed form, which orders them by extension after the main library.
const std::vector<Record> plain_indexed = {plain[0], plain[3], plain[1], plain[2]};

constexpr const char* closed = "reader: window none, decoder none, cleanup armed\r\n";
constexpr const char* open_reader =
    "reader: window allocated, decoder allocated, cleanup armed\r\n";
constexpr const char* untouched = "reader: window none, decoder none, cleanup not armed\r\n";

constexpr const char* no_header = "Error, couldn't find attached data header.";
constexpr const char* no_decode = "Error, couldn't decode attached data.";

struct Case {
    const char* fixture;
    const char* mode;
    std::vector<Record> records;
    const char* failure; // nullptr: reads to the end
    const char* state;
};

std::string record_line(const Record& record) {
    const std::string contents = fixture_contents(record.seed, record.size);
    char line[1200];
    std::snprintf(line, sizeof(line), "%s\t%zu\t%016" PRIx64 "\r\n", record.name, record.size,
                  fixture_hash(fixture_hash_start, contents.data(), contents.size()));
    return line;
}

void check_probe(const Case& c) {
    SCOPED_TRACE(testing::Message() << c.fixture << " " << c.mode);
    const std::wstring probe = test_binary_directory() + L"\\payload_probe.exe";
    ProcessOptions options;
    options.timeout_ms = 60000;
    const ProcessResult result =
        run_process(probe, L"payload_probe " + widen(c.fixture) + L" " + widen(c.mode), options);
    ASSERT_FALSE(result.timed_out);
    std::string expected;
    if (std::string(c.mode) == "first" || std::string(c.mode) == "child") {
        if (!c.records.empty()) {
            expected = std::string("first\t") + c.records[0].name + "\r\n";
        }
    } else {
        for (const Record& record : c.records) {
            expected += record_line(record);
        }
    }
    if (c.failure != nullptr) {
        expected += std::string(c.failure) + "\r\n";
    }
    EXPECT_EQ(result.standard_output, expected);
    EXPECT_EQ(result.exit_code, c.failure != nullptr ? 2u : 0u);
    EXPECT_EQ(result.standard_error, c.state);
}

} // namespace

TEST(PayloadReader, DeliversEveryRecordExactly) {
    const std::vector<Record> large = {{"main.dll", 300000, 0}, {"tail.txt", 100, 1}};
    const Case cases[] = {
        {"plain", "records", plain, nullptr, closed},
        {"plain", "windows", plain, nullptr, closed},
        {"plain", "first", plain, nullptr, open_reader},
        // Frames split inside names, size fields, contents and the terminator, with skippable
        // frames before, between and after them, and content checksums.
        {"frames", "records", plain, nullptr, closed},
        {"frames", "windows", plain, nullptr, closed},
        {"frames", "first", plain, nullptr, open_reader},
        // A record of more than two windows, in requests of 32768 bytes and in requests that
        // span windows.
        {"large", "records", large, nullptr, closed},
        {"large", "windows", large, nullptr, closed},
        // The build tool's indexed form: the index frame is skipped like any skippable frame.
        {"indexed", "records", plain_indexed, nullptr, closed},
        {"indexed", "windows", plain_indexed, nullptr, closed},
    };
    for (const Case& c : cases) {
        check_probe(c);
    }
}

// The child takes the first name from the index and makes no decoder; without an index it reads
// the name through a reader of its own, which is gone once the path is found. Neither arms a
// cleanup, and the probe's own reader stays untouched.
TEST(PayloadReader, ChildFindsTheFirstFileInTheIndexWithoutADecoder) {
    const Case cases[] = {
        {"indexed", "child", plain_indexed, nullptr, untouched},
        {"plain", "child", plain, nullptr, untouched},
        {"frames", "child", plain, nullptr, untouched},
    };
    for (const Case& c : cases) {
        check_probe(c);
    }
}

TEST(PayloadReader, ReadsTheSameWhateverFollowsTheLastFrame) {
    const Case cases[] = {
        {"trailer_none", "records", plain, nullptr, closed},
        {"trailer_other", "records", plain, nullptr, closed},
        {"after_terminator", "records", plain, nullptr, closed},
    };
    for (const Case& c : cases) {
        check_probe(c);
    }
}

// A request that ends exactly with the window leaves the next request to decode, although the
// decoder holds back only the input's last byte.
TEST(PayloadReader, KeepsDecodingAtTheEndOfAWindow) {
    const std::vector<Record> edge = {{"main.dll", 131046, 0}};
    const std::vector<Record> exact = {{"main.dll", 131044, 0}};
    const Case cases[] = {
        {"window_end_no_trailer", "records", edge, nullptr, closed},
        {"window_end_trailer", "records", edge, nullptr, closed},
        {"window_exact", "records", exact, nullptr, closed},
        // A request whose decode call filled the window decodes again although no input is
        // left. The frame that declares a checksum ends without it: cut short.
        {"checksum_missing", "windows", {{"main.dll", 525262, 0}}, no_decode, open_reader},
    };
    for (const Case& c : cases) {
        check_probe(c);
    }
}

TEST(PayloadReader, RefusesAWrongMagicBeforeAllocatingAnything) {
    const Case cases[] = {
        {"magic0", "records", {}, no_header, untouched},
        {"magic1", "records", {}, no_header, untouched},
        {"magic2", "first", {}, no_header, untouched},
    };
    for (const Case& c : cases) {
        check_probe(c);
    }
}

TEST(PayloadReader, EndsWithADecodeErrorWhenTheStreamCannotDeliver) {
    const std::vector<Record> two = {plain[0], plain[1]};
    const Case cases[] = {
        {"no_terminator", "records", plain, no_decode, open_reader},
        {"no_terminator_trailer", "records", plain, no_decode, open_reader},
        {"cut_in_size", "records", two, no_decode, open_reader},
        {"cut_in_contents", "windows", {plain[0]}, no_decode, open_reader},
        {"cut_in_name", "records", {}, no_decode, open_reader},
        {"window_256m", "first", {}, no_decode, open_reader},
        {"dictionary", "first", {}, no_decode, open_reader},
        {"checksum", "records", {}, no_decode, open_reader},
        {"window_exact_checksum", "records", {}, no_decode, open_reader},
        {"checksum_after_terminator", "records", plain, no_decode, open_reader},
        // The child reads only the first name and never reaches the damaged frame.
        {"second_frame_damaged", "first", plain, nullptr, open_reader},
        {"second_frame_damaged", "records", {}, no_decode, open_reader},
    };
    for (const Case& c : cases) {
        check_probe(c);
    }
}
