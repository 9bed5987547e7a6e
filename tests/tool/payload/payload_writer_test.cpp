/*
 * Tests the payload writer by writing payloads into a scratch folder and reading them back with
 * the zstd library and a small record parser. Sequential cases mostly decode the bytes between the
 * 3-byte magic and the 9-byte trailer and compare the records or the stream with what was put in.
 * Cases of the indexed form look up frames, names and contents through the index and hold them
 * against the same record stream. Other cases cover folder collection, refusals, progress reports,
 * UTF-8 conversion and the CRC.
 */
#include "common/crc32.h"
#include "common/payload_index.h"
#include "tool/folder/folder_records.h"
#include "tool/payload/indexed_payload_writer.h"
#include "tests/tool/payload/payload_test_forms.h"
#include "tool/text_conversion.h"

#include "tests/tool/fixture_contents.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader, ZSTD_isSkippableFrame
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ScratchFolder {
  public:
    // Two random numbers in the name keep tests that run at the same time out of each other's
    // folders.
    ScratchFolder() {
        std::random_device random;
        path_ = fs::temp_directory_path() /
                ("payload_writer_test_" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~ScratchFolder() {
        // With an error code, a failed removal is not reported by an exception, which would end
        // the process if it left a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

    // relative may name folders that do not exist yet. The temporary stream closes at the end of
    // its statement, so the file is complete when add() returns.
    void add(const std::string& relative, const std::string& contents) {
        const fs::path file = path_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << contents;
    }

  private:
    fs::path path_;
};

// Gives an empty string when the file cannot be opened, so a missing payload shows up as a
// mismatch in the caller's comparison.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::u16string u16(const std::string& utf8) {
    std::u16string result;
    EXPECT_TRUE(utf8_to_utf16(utf8, result)) << utf8;
    return result;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Taken as unsigned char, since a negative char would index before the start of digits.
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string le64(std::uint64_t value) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<char>(value >> (8 * i)));
    }
    return bytes;
}

// Decodes every frame in compressed, which must end at a frame's end; with window_log, through
// no larger a window than 2^window_log bytes.
std::string decode(std::string_view compressed, int window_log = 0) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    // Without a limit set here, zstd's streaming decoder takes windows up to 2^27 bytes, just what
    // the sequential frames declare.
    if (window_log != 0) {
        ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, window_log);
    }
    std::string decoded;
    std::vector<char> window(65536);
    ZSTD_inBuffer input = {compressed.data(), compressed.size(), 0};
    std::size_t status = 0;
    // status is 0 once a frame is decoded and flushed in full. The loop goes on while input is
    // left, which begins another frame, or while the current frame still has something to give.
    // Skippable frames add nothing to decoded.
    do {
        ZSTD_outBuffer output = {window.data(), window.size(), 0};
        status = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(status)) {
            ADD_FAILURE() << ZSTD_getErrorName(status);
            break;
        }
        decoded.append(window.data(), output.pos);
    } while (input.pos < input.size || status != 0);
    ZSTD_freeDCtx(context);
    return decoded;
}

struct DecodedRecord {
    std::u16string name;
    std::string contents;
    bool operator==(const DecodedRecord&) const = default;
};

// Splits a record stream into its records; the terminator must be its last two bytes.
std::vector<DecodedRecord> parse_records(const std::string& stream) {
    std::vector<DecodedRecord> records;
    std::size_t at = 0;
    // at() throws past the end, so a stream cut short fails the test instead of being read outside
    // the string.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(stream.at(i)); };
    for (;;) {
        DecodedRecord record;
        for (;;) {
            // Names are UTF-16 with the low byte first, closed by a zero unit: the letter m
            // arrives as 6d 00.
            const char16_t unit = static_cast<char16_t>(byte(at) | byte(at + 1) << 8);
            at += 2;
            if (unit == 0) {
                break;
            }
            record.name.push_back(unit);
        }
        // A name without units is the terminator, which is why no record can have an empty name.
        if (record.name.empty()) {
            EXPECT_EQ(at, stream.size());
            return records;
        }
        std::uint64_t size = 0;
        // Built from the highest byte down: for b8 0b 00 00 00 00 00 00 the size stays 0 until 0b
        // is reached and then becomes 0x0bb8, which is 3000.
        for (int i = 7; i >= 0; --i) {
            size = size << 8 | byte(at + i);
        }
        at += 8;
        record.contents = stream.substr(at, size);
        // substr() stops at the stream's end without complaint, so contents cut short have to be
        // caught here.
        EXPECT_EQ(record.contents.size(), size);
        at += size;
        records.push_back(record);
    }
}

// A record with a source takes its contents from that file, any other from memory. The files must
// therefore still be there and unchanged when the expectation is built.
std::vector<DecodedRecord> expected_records(const std::vector<PayloadRecord>& records) {
    std::vector<DecodedRecord> expected;
    for (const PayloadRecord& record : records) {
        expected.push_back(
            {record.name, record.source.empty() ? record.contents : read_bytes(record.source)});
    }
    return expected;
}

// Tests below count on these lengths. A record takes two bytes for each name unit, 2 for the zero
// unit, 8 for the size, and then its contents: 16 + 10 + 3000 = 3026, 18 + 10 + 0 = 28 and 24 + 10
// + 70000 = 70034. With the terminator's 2 bytes the stream has 73090.
std::vector<PayloadRecord> sample_records() {
    return {memory_record(u"main.dll", fixture_contents(0, 3000)), memory_record(u"empty.txt", ""),
            memory_record(u"sub\\data.bin", fixture_contents(2, 70000))};
}

// single_frame asks for the sequential form, which the layout options need in any case; tests of
// the indexed form set it back to false.
PayloadTestWriteOptions test_options() {
    PayloadTestWriteOptions options;
    options.compression_level = 3;
    options.worker_count = 0;
    options.single_frame = true;
    return options;
}

} // namespace

TEST(PayloadWriter, BeginsWithMagicAndAFrameOfWindow2To27WithoutSizeOrDictionary) {
    // "ZEQ", the frame magic, the frame header descriptor, the window descriptor.
    struct Case {
        int workers;
        bool checksum;
        std::size_t record_size;
        const char* header;
    };
    // After the three bytes of ZEQ and the four of the frame magic, the descriptor is 00 or, with
    // the checksum bit, 04. The window descriptor 88 holds exponent 17 and mantissa 0, which makes
    // 2^(10 + 17) bytes. A record of 10 bytes must get the same window as one of 40 MiB, so the
    // encoder may not shrink it to fit the input.
    const Case cases[] = {
        {0, false, 10, "5a455128b52ffd0088"},
        {0, false, 5 << 20, "5a455128b52ffd0088"},
        {2, false, 40 << 20, "5a455128b52ffd0088"}, // several compression jobs
        {0, true, 10, "5a455128b52ffd0488"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "workers " << c.workers << " size " << c.record_size);
        ScratchFolder scratch;
        const fs::path output = scratch.path() / "payload";
        PayloadTestWriteOptions options = test_options();
        options.compression_level = 1;
        options.worker_count = c.workers;
        options.content_checksum = c.checksum;
        const std::vector<PayloadRecord> records = {
            memory_record(u"main.dll", fixture_contents(0, c.record_size))};
        const PayloadWriteResult result = write_payload(output, records, options);
        ASSERT_TRUE(result) << result.error;
        const std::string payload = read_bytes(output);
        EXPECT_EQ(hex(payload.substr(0, 9)), c.header);
        ZSTD_frameHeader header;
        // Success is 0 alone: a larger value means that more header bytes are needed, or is an
        // error code.
        ASSERT_EQ(ZSTD_getFrameHeader(&header, payload.data() + 3, payload.size() - 3), 0u);
        EXPECT_EQ(header.windowSize, std::uint64_t{1} << 27);
        EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
        EXPECT_EQ(header.dictID, 0u);
        ASSERT_EQ(result.frames.size(), 1u);
        EXPECT_EQ(result.frames[0].offset, 3u);
        // 12 is the 3 bytes of magic in front and the 9 of the standard trailer behind. A checksum
        // belongs to the frame and is decoded with it.
        EXPECT_EQ(parse_records(decode(std::string_view(payload).substr(3, payload.size() - 12))),
                  expected_records(records));
        EXPECT_EQ(result.payload_length, payload.size());
    }
}

TEST(PayloadWriter, TrailingBytesFollowTheFrame) {
    struct Case {
        PayloadTrailer trailer;
        std::string custom;
        std::size_t trailer_size;
    };
    // The custom trailer starts with the frame magic, so a reader that goes by four bytes takes it
    // for another frame. Its length is passed because the string has a NUL in it, at which a plain
    // C string would end.
    const Case cases[] = {
        {PayloadTrailer::standard, "", 9},
        {PayloadTrailer::none, "", 0},
        {PayloadTrailer::custom, std::string("\x28\xb5\x2f\xfd\0x", 6), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trailer_size);
        ScratchFolder scratch;
        const fs::path output = scratch.path() / "payload";
        PayloadTestWriteOptions options = test_options();
        options.trailer = c.trailer;
        options.custom_trailer = c.custom;
        ASSERT_TRUE(write_payload(output, sample_records(), options));
        const std::string payload = read_bytes(output);
        // The frame's end is found from the frame itself, so the check of the trailer's place does
        // not lean on the writer's own account.
        const std::size_t frame_size =
            ZSTD_findFrameCompressedSize(payload.data() + 3, payload.size() - 3);
        ASSERT_FALSE(ZSTD_isError(frame_size));
        EXPECT_EQ(3 + frame_size + c.trailer_size, payload.size());
        const std::string trailer = payload.substr(3 + frame_size);
        if (c.trailer == PayloadTrailer::standard) {
            // The stored number is also the offset of the length field: in a payload of 100 bytes
            // the field takes bytes 92 to 99 and holds 92.
            EXPECT_EQ(hex(trailer), hex('\0' + le64(payload.size() - 8)));
        } else {
            EXPECT_EQ(hex(trailer), hex(c.custom));
        }
    }
}

namespace {

// A relative name of exactly units UTF-16 units below "d", in components short enough for the
// host's 255-byte limit.
std::string name_of_units(std::size_t units) {
    // For 1023 units, five rounds add 201 each to the first unit, which gives 1006, and the sixth
    // adds a slash and 16 letters. The slash goes in before the rest is measured, so it is counted
    // too.
    std::string name = "d";
    while (name.size() < units) {
        name.push_back('/');
        name.append(std::min<std::size_t>(200, units - name.size()), 'n');
    }
    return name;
}

// Gives a path the form it has in a record, where the separator is a backslash whatever the host
// uses.
std::string with_backslashes(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

} // namespace

TEST(PayloadWriter, CollectsMainLibraryThenTopLevelFilesThenNestedFilesInUtf16Order) {
    struct Case {
        const char* main_library;
        std::vector<std::string> files;
        std::vector<std::string> expected;
    };
    // The main library leads even when it sits in a subfolder, as in the bin cases, and its path
    // may be given with either separator. Order goes by code unit and not by letter, so Z (0x5A)
    // comes before a (0x61).
    const Case cases[] = {
        {"main.dll",
         {"b.txt", "sub/y", "main.dll", "a/b", "Z.txt", "a.txt", "sub/x"},
         {"main.dll", "Z.txt", "a.txt", "b.txt", "a\\b", "sub\\x", "sub\\y"}},
        // UTF-8 bytes order these U+00E9, U+FF5E, U+10000; UTF-16 units put the surrogate pair
        // (0xD800 0xDC00) before 0xFF5E.
        {"main.dll",
         {"\xEF\xBD\x9E.txt", "main.dll", "\xF0\x90\x80\x80.txt", "\xC3\xA9.txt", "d/\xEF\xBD\x9E",
          "d/\xF0\x90\x80\x80"},
         {"main.dll", "\xC3\xA9.txt", "\xF0\x90\x80\x80.txt", "\xEF\xBD\x9E.txt",
          "d\\\xF0\x90\x80\x80", "d\\\xEF\xBD\x9E"}},
        // The backslash (0x5C) sorts after '0' and '-', where '/' would sort between them.
        {"bin/app.dll",
         {"a/x", "bin/app.dll", "a0/x", "bin/zzz", "readme", "a-b/x", "a/b/c", "a/bc"},
         {"bin\\app.dll", "readme", "a-b\\x", "a0\\x", "a\\b\\c", "a\\bc", "a\\x", "bin\\zzz"}},
        {"bin\\app.dll", {"bin/app.dll", "zzz"}, {"bin\\app.dll", "zzz"}},
        // The longest name the launcher takes.
        {"main.dll",
         {"main.dll", name_of_units(1023)},
         {"main.dll", with_backslashes(name_of_units(1023))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main_library);
        ScratchFolder scratch;
        for (const std::string& file : c.files) {
            scratch.add(file, file + " contents");
        }
        // Folders without files get no record, so the count below must not include this one.
        fs::create_directories(scratch.path() / "empty" / "folder");
        std::vector<PayloadRecord> records;
        std::string error;
        ASSERT_TRUE(collect_folder_records(scratch.path(), c.main_library, records, error))
            << error;
        ASSERT_EQ(records.size(), c.expected.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].name, u16(c.expected[i])) << i;
            // Collecting notes size and path; the contents stay on disk until the payload is
            // written.
            EXPECT_EQ(records[i].size, fs::file_size(records[i].source));
            EXPECT_TRUE(records[i].contents.empty());
        }
    }
}

TEST(PayloadWriter, RefusesFoldersItCannotCarry) {
    struct Case {
        const char* main_library;
        std::vector<std::string> files;
        const char* error_part;
    };
    // 1027 units in components of at most 255 bytes.
    std::string long_path = "d";
    for (std::size_t length : {200, 200, 200, 200, 200, 20}) {
        long_path.push_back('/');
        long_path.append(length, 'n');
    }
    // Where main.dll does exist in the folder, ../main.dll and /main.dll must be refused for the
    // form of the path and not for a missing file. A backslash inside a file name is refused
    // because records use it as the separator: back\slash would come out as a file in a folder.
    // The last name is one unit longer than the longest that the test above collects.
    const Case cases[] = {
        {"main.dll", {"other.dll"}, "is not a file"},
        {"../main.dll", {"main.dll"}, "inside the folder"},
        {"/main.dll", {"main.dll"}, "inside the folder"},
        {"main.dll", {"main.dll", "bad\xFFname"}, "not valid UTF-8"},
        {"main.dll", {"main.dll", "back\\slash"}, "backslash"},
        {"main.dll", {"main.dll", long_path}, "1023"},
        {"main.dll", {"main.dll", name_of_units(1024)}, "1023"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error_part);
        ScratchFolder scratch;
        for (const std::string& file : c.files) {
            scratch.add(file, "x");
        }
        std::vector<PayloadRecord> records;
        std::string error;
        EXPECT_FALSE(collect_folder_records(scratch.path(), c.main_library, records, error));
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        // A failed collection hands back no records, not even those of files that were fine, so a
        // caller cannot go on with part of a folder.
        EXPECT_TRUE(records.empty());
    }
}

TEST(PayloadWriter, RecordStreamDecodesToTheFolderFilesAndInMemoryRecords) {
    ScratchFolder scratch;
    const fs::path folder = scratch.path() / "app";
    // More than one read chunk, so the file arrives in pieces.
    scratch.add("app/main.dll", fixture_contents(1, 3 * 1024 * 1024 + 17));
    scratch.add("app/empty", "");
    scratch.add("app/lib/data.bin", fixture_contents(2, 200000));
    std::vector<PayloadRecord> records;
    std::string error;
    ASSERT_TRUE(collect_folder_records(folder, "main.dll", records, error)) << error;
    // A record held in memory joins the ones read from files, since write_payload takes both kinds
    // in one list. Its name also has a unit above 0xFF, so both bytes of a unit have to survive.
    records.push_back(memory_record(u"generated\\\xFF5E.txt", "made in memory"));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    PayloadTestWriteOptions options = test_options();
    options.worker_count = 2;
    options.progress = [&](std::uint64_t done, std::uint64_t total, std::u16string_view) {
        progress.emplace_back(done, total);
    };
    const fs::path output = scratch.path() / "payload";
    const PayloadWriteResult result = write_payload(output, records, options);
    ASSERT_TRUE(result) << result.error;

    const std::string payload = read_bytes(output);
    const std::string stream = decode(std::string_view(payload).substr(3, payload.size() - 12));
    EXPECT_EQ(stream.size(), result.decoded_length);
    EXPECT_EQ(parse_records(stream), expected_records(records));

    // The loop below needs at least two reports to compare one with the one before it.
    ASSERT_GT(progress.size(), 2u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        // The total is the full decoded length from the first report on, terminator included, so a
        // caller can show a share without correcting it later.
        EXPECT_EQ(progress[i].second, stream.size());
        if (i > 0) {
            EXPECT_GE(progress[i].first, progress[i - 1].first);
        }
    }
    EXPECT_EQ(progress.back().first, stream.size());
}

TEST(PayloadWriter, ProgressCountsWhatTheCompressorHasDoneAcrossFrames) {
    // Two records of 3 MiB and one of 1 MiB: with compression threads and 16 MiB jobs, a frame
    // is taken in whole before a thread compresses any of it.
    const std::size_t large = 3 << 20;
    const std::vector<PayloadRecord> records = {
        memory_record(u"main.dll", fixture_contents(1, large)),
        memory_record(u"lib\\second.dll", fixture_contents(2, large)),
        memory_record(u"data\\third.bin", fixture_contents(3, 1 << 20))};
    // Each 10 is the zero unit and the size field, and the names have 8, 14 and 14 units. The
    // second record thus begins at large + 26 and the third at 2 * large + 64.
    const std::uint64_t stream_size =
        2 + (16 + 10 + large) + (28 + 10 + large) + (28 + 10 + (1 << 20));
    struct Report {
        std::uint64_t done;
        std::uint64_t total;
        std::u16string reading;
    };
    for (const int workers : {0, 2}) {
        SCOPED_TRACE(testing::Message() << "workers " << workers);
        ScratchFolder scratch;
        std::vector<Report> reports;
        PayloadTestWriteOptions options = test_options();
        options.worker_count = workers;
        // Frames end inside the second record, inside the third one's name, and a skippable
        // frame stands between.
        options.frame_splits = {large + 1000, 2 * large + 70};
        // This offset falls 6 bytes into the third record's name and is also given as a plain
        // split. The two together end the frame once, so three data frames and one skippable frame
        // are expected.
        options.skippable_frames = {2 * large + 70};
        options.progress = [&](std::uint64_t done, std::uint64_t total,
                               std::u16string_view reading) {
            reports.push_back({done, total, std::u16string(reading)});
        };
        const PayloadWriteResult result =
            write_payload(scratch.path() / "payload", records, options);
        ASSERT_TRUE(result) << result.error;
        ASSERT_EQ(result.decoded_length, stream_size);
        ASSERT_EQ(result.frames.size(), 4u);

        ASSERT_GT(reports.size(), 10u);
        std::vector<std::u16string> names_read;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reports[i].total, stream_size);
            EXPECT_LE(reports[i].done, stream_size);
            if (i > 0) {
                EXPECT_GE(reports[i].done, reports[i - 1].done);
            }
            // Runs of one name fold into a single entry. What remains is the order in which files
            // were read, with an empty name at the end for the time when none is being read.
            if (names_read.empty() || names_read.back() != reports[i].reading) {
                names_read.push_back(reports[i].reading);
            }
            // The first frame holds a little over 3 MiB, far less than a 16 MiB job, so hardly
            // anything is compressed while main.dll is read. A count of bytes handed over would
            // pass large / 2 within that file and be caught here.
            if (workers > 0 && reports[i].reading == u"main.dll") {
                EXPECT_LT(reports[i].done, large / 2) << "counts bytes handed over, not compressed";
            }
        }
        EXPECT_EQ(names_read, (std::vector<std::u16string>{u"main.dll", u"lib\\second.dll",
                                                           u"data\\third.bin", u""}));
        EXPECT_EQ(reports.back().done, stream_size);
        if (workers > 0) {
            // All is read long before all is compressed; no file is named meanwhile.
            EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [&](const Report& report) {
                return report.reading.empty() && report.done > 0 && report.done < stream_size;
            }));
        }
        // Later frames count on from the earlier ones: values past the first frame's end.
        EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [&](const Report& report) {
            return report.done > large + 1000 && report.done < stream_size;
        }));
    }
}

TEST(PayloadWriter, SplitsFramesAnywhereAddsSkippableFramesAndChecksums) {
    const std::vector<PayloadRecord> records = sample_records();
    // main.dll: name 0..16, terminator 16..18, size 18..26, contents 26..3026;
    // empty.txt: name 3026..3044, size 3046..3054; sub\data.bin 3054..73088; terminator.
    const std::vector<std::uint64_t> splits = {3031, 21, 3050, 3050, 60000};
    ScratchFolder scratch;
    const fs::path output = scratch.path() / "payload";
    PayloadTestWriteOptions options = test_options();
    // The offsets are out of order and 3050 comes twice: the writer has to sort them, and the
    // repeated one must not give an empty frame. 21 cuts the size field of main.dll and 3050 that
    // of empty.txt. 3031 cuts a name in the middle of the UTF-16 unit that takes bytes 3030 and
    // 3031.
    options.frame_splits = splits;
    options.skippable_frames = {0, 3031, 3031, 73090};
    options.content_checksum = true;
    // Without a trailer the payload ends with its last frame, so the frame sizes must add up to
    // the file, and the decoder can be given everything after the magic.
    options.trailer = PayloadTrailer::none;
    const PayloadWriteResult result = write_payload(output, records, options);
    ASSERT_TRUE(result) << result.error;
    ASSERT_EQ(result.decoded_length, 73090u);

    // Frames and the decoded bytes each one holds, in order.
    struct Expected {
        bool skippable;
        std::uint64_t decoded;
    };
    // The sizes are the distances between the sorted offsets: 21 - 0 = 21, 3031 - 21 = 3010, 3050
    // - 3031 = 19, 60000 - 3050 = 56950 and 73090 - 60000 = 13090.
    const std::vector<Expected> expected = {
        {true, 0},   {false, 21},    {false, 3010},  {true, 0}, {true, 0},
        {false, 19}, {false, 56950}, {false, 13090}, {true, 0},
    };
    const std::string payload = read_bytes(output);
    ASSERT_EQ(result.frames.size(), expected.size());
    // Starts behind the magic and grows by each frame's size, which proves that the frames in the
    // result follow one another without a gap.
    std::uint64_t at = 3;
    std::string stream;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const PayloadFrame& frame = result.frames[i];
        EXPECT_EQ(frame.offset, at);
        EXPECT_EQ(frame.skippable, expected[i].skippable);
        const std::string bytes = payload.substr(frame.offset, frame.size);
        if (frame.skippable) {
            EXPECT_TRUE(ZSTD_isSkippableFrame(bytes.data(), bytes.size()));
        } else {
            // Frames after a split open with the same bytes as the first, so each one carries the
            // window and the checksum bit for itself.
            EXPECT_EQ(hex(bytes.substr(0, 6)), "28b52ffd0488");
        }
        const std::string decoded = decode(bytes);
        EXPECT_EQ(decoded.size(), expected[i].decoded);
        stream += decoded;
        at += frame.size;
    }
    EXPECT_EQ(at, payload.size());
    EXPECT_EQ(decode(std::string_view(payload).substr(3)), stream);
    EXPECT_EQ(parse_records(stream), expected_records(records));

    // An altered checksum is noticed, so the frames really carry one.
    std::string damaged = payload.substr(3);
    // The frame's offset counts from the payload's start, but damaged has lost the 3 bytes of
    // magic. Minus 4 therefore hits the last byte of the frame, which is the last of its four
    // checksum bytes, and the compressed data stays intact.
    damaged[result.frames[2].offset + result.frames[2].size - 4] ^= 1;
    ZSTD_DCtx* context = ZSTD_createDCtx();
    // 1 MiB is more than the 73090 decoded bytes, so a lack of room cannot be the cause of the
    // error.
    std::string sink(1 << 20, '\0');
    EXPECT_TRUE(ZSTD_isError(
        ZSTD_decompressDCtx(context, sink.data(), sink.size(), damaged.data(), damaged.size())));
    ZSTD_freeDCtx(context);
}

TEST(PayloadWriter, TruncatesTheDecodedStreamAndAddsBytesAfterTheTerminator) {
    struct Case {
        std::uint64_t truncate;
        std::string after;
        std::size_t cut_from_end; // of the full stream, after the extra bytes
    };
    // The extra bytes are appended first and the cut is taken from the end of the result. 3 off a
    // stream with "extra" leaves the terminator and "ex"; 5 off one without extra bytes takes the
    // terminator and the last three bytes of data.bin.
    const Case cases[] = {{2, "", 2}, {5, "", 5}, {0, "extra", 0}, {3, "extra", 3}};
    ScratchFolder scratch;
    const fs::path plain = scratch.path() / "plain";
    PayloadTestWriteOptions options = test_options();
    ASSERT_TRUE(write_payload(plain, sample_records(), options));
    const std::string full = read_bytes(plain);
    const std::string full_stream = decode(std::string_view(full).substr(3, full.size() - 12));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.truncate);
        PayloadTestWriteOptions changed = test_options();
        changed.truncate_decoded = c.truncate;
        changed.bytes_after_terminator = c.after;
        const fs::path output = scratch.path() / "changed";
        const PayloadWriteResult result = write_payload(output, sample_records(), changed);
        ASSERT_TRUE(result) << result.error;
        const std::string payload = read_bytes(output);
        // The cut is made before compression, so the frame still ends properly and the 9-byte
        // trailer still follows; the same 12 bytes come off as in the plain payload.
        const std::string stream = decode(std::string_view(payload).substr(3, payload.size() - 12));
        const std::string whole = full_stream + c.after;
        EXPECT_EQ(stream, whole.substr(0, whole.size() - c.cut_from_end));
        EXPECT_EQ(result.decoded_length, stream.size());
    }
}

TEST(PayloadWriter, RefusesRecordsAndLayoutsItCannotWrite) {
    struct Case {
        const char* what;
        std::vector<PayloadRecord> records;
        std::vector<std::uint64_t> splits;
        const char* error_part;
    };
    ScratchFolder scratch;
    scratch.add("five", "12345");
    PayloadRecord shorter;
    shorter.name = u"shorter";
    shorter.source = scratch.path() / "five";
    // The source holds five bytes, so a size of 6 here and of 4 below both disagree with it, as
    // happens when a file changes between collecting and writing.
    shorter.size = 6;
    PayloadRecord longer = shorter;
    longer.size = 4;
    PayloadRecord missing = shorter;
    missing.source = scratch.path() / "missing";
    PayloadRecord wrong_size = memory_record(u"x", "abc");
    wrong_size.size = 2;
    // In the last case the record takes 2 + 2 + 8 + 1 = 13 bytes and the terminator 2 more. A
    // break at 15, the stream's end, would still be allowed; 16 is the first that is not. The NUL
    // case passes a length of 3, without which the name would end at the a.
    const Case cases[] = {
        {"empty name", {memory_record(u"", "x")}, {}, "empty"},
        {"NUL unit", {memory_record(std::u16string(u"a\0b", 3), "x")}, {}, "NUL"},
        {"in-memory size", {wrong_size}, {}, "size differs"},
        {"file shorter", {shorter}, {}, "shorter"},
        {"file longer", {longer}, {}, "longer"},
        {"file missing", {missing}, {}, "cannot open"},
        {"split past the end", {memory_record(u"a", "x")}, {16}, "past the stream's end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path output = scratch.path() / "payload";
        PayloadTestWriteOptions options = test_options();
        options.frame_splits = c.splits;
        const PayloadWriteResult result = write_payload(output, c.records, options);
        EXPECT_FALSE(result);
        EXPECT_NE(result.error.find(c.error_part), std::string::npos) << result.error;
        // A refused write must leave no file behind. The cases share one path, so a leftover would
        // also make the next case fail.
        EXPECT_FALSE(fs::exists(output));
        if (c.splits.empty()) {
            // The build tool's own entry refuses them the same way, in both forms.
            for (const bool single_frame : {true, false}) {
                // Copying to the base type drops the test fields and picks the build tool's
                // overload. The case with a split stays out of this loop because the split is one
                // of those fields.
                PayloadWriteOptions tool_options = options;
                tool_options.single_frame = single_frame;
                const PayloadWriteResult refused = write_payload(output, c.records, tool_options);
                EXPECT_FALSE(refused) << single_frame;
                EXPECT_NE(refused.error.find(c.error_part), std::string::npos) << refused.error;
                EXPECT_FALSE(fs::exists(output));
            }
        }
    }
}

// The fixtures of the launcher's tests are the tool's own payloads where they take no test
// form: the same bytes, and the same account of them, as the build tool writes.
TEST(PayloadWriter, TestFormsAtTheirDefaultsWriteTheToolsPayload) {
    ScratchFolder scratch;
    scratch.add("app/main.dll", fixture_contents(0, 5000));
    scratch.add("app/readme.txt", "read me");
    scratch.add("app/sub/data.bin", fixture_contents(1, 3 << 20));
    std::vector<PayloadRecord> records;
    std::string error;
    ASSERT_TRUE(collect_folder_records(scratch.path() / "app", "main.dll", records, error))
        << error;
    records.push_back(memory_record(u"sub\\generated.txt", fixture_contents(2, 70000)));
    for (const bool single_frame : {true, false}) {
        SCOPED_TRACE(single_frame ? "sequential" : "indexed");
        PayloadTestWriteOptions options;
        options.compression_level = 3;
        options.worker_count = 2;
        options.single_frame = single_frame;
        const PayloadWriteResult forms = write_payload(scratch.path() / "forms", records, options);
        // The cast picks the build tool's overload for the very same options, so both calls agree
        // in level, threads and form and differ in the path they take through the code.
        const PayloadWriteResult tool = write_payload(
            scratch.path() / "tool", records, static_cast<const PayloadWriteOptions&>(options));
        ASSERT_TRUE(forms) << forms.error;
        ASSERT_TRUE(tool) << tool.error;
        EXPECT_EQ(read_bytes(scratch.path() / "forms"), read_bytes(scratch.path() / "tool"));
        EXPECT_EQ(forms.payload_length, tool.payload_length);
        EXPECT_EQ(forms.decoded_length, tool.decoded_length);
        ASSERT_EQ(forms.frames.size(), tool.frames.size());
        for (std::size_t i = 0; i < tool.frames.size(); ++i) {
            EXPECT_EQ(forms.frames[i].offset, tool.frames[i].offset) << i;
            EXPECT_EQ(forms.frames[i].size, tool.frames[i].size) << i;
            EXPECT_EQ(forms.frames[i].skippable, tool.frames[i].skippable) << i;
        }
    }
}

TEST(PayloadWriter, ConvertsOnlyWellFormedUtf8) {
    struct Case {
        std::string utf8;
        bool valid;
        std::u16string utf16;
    };
    // The valid cases include U+10000, the first code point that needs a surrogate pair, and
    // U+10FFFF, the last there is. What result holds after a refusal is left open.
    const Case cases[] = {
        {"a\\b", true, u"a\\b"},
        {"\xC3\xA9\xEF\xBD\x9E", true, u"\u00E9\uFF5E"},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true, u"\U00010000\U0010FFFF"},
        {"\xC0\xAF", false, u""},         // overlong
        {"\xED\xA0\x80", false, u""},     // surrogate
        {"\xF4\x90\x80\x80", false, u""}, // above U+10FFFF
        {"\xE2\x82", false, u""},         // cut short
        {"\x80", false, u""},             // continuation without lead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.utf8));
        std::u16string result;
        EXPECT_EQ(utf8_to_utf16(c.utf8, result), c.valid);
        if (c.valid) {
            EXPECT_EQ(result, c.utf16);
        }
    }
}

namespace {

std::u16string index_name(const PayloadIndex& index, std::uint32_t i) {
    const PayloadIndexRecord record = payload_index_record(index, i);
    std::u16string name;
    // name_units counts UTF-16 units and name_offset is an index of the same kind, not a byte
    // offset, so the loop steps by one.
    for (std::uint32_t unit = 0; unit < record.name_units; ++unit) {
        name.push_back(payload_index_name_unit(index, record.name_offset + unit));
    }
    return name;
}

} // namespace

// The indexed form: the index frame first, then frames that each decode alone, through no more
// than the reader's window (and a short frame through no more than itself), declare their size
// and carry a checksum; one after another they decode to the same record stream as the single
// frame of the records in the indexed form's order (given in that order here). The bytes do not
// depend on the number of compression threads, whether frames are compressed one at a time or
// several at once.
TEST(PayloadWriter, IndexedFormDecodesFrameByFrameWhateverTheThreads) {
    // This is the order the indexed writer makes: the main library, then bin before txt, then
    // empty.txt before tail.txt by file name, whatever the folder. In another order the single
    // frame's stream would differ from the indexed one and the comparisons below would fail.
    const std::vector<PayloadRecord> records = {
        memory_record(u"main.dll", fixture_contents(0, 3000)),
        memory_record(u"sub\\large.bin", fixture_contents(2, 65 << 20)),
        memory_record(u"empty.txt", ""),
        memory_record(u"sub\\deeper\\tail.txt", fixture_contents(3, 100))};
    ScratchFolder scratch;
    PayloadTestWriteOptions single = test_options();
    single.compression_level = 1;
    ASSERT_TRUE(write_payload(scratch.path() / "single", records, single));
    const std::string single_payload = read_bytes(scratch.path() / "single");
    const std::string stream =
        decode(std::string_view(single_payload).substr(3, single_payload.size() - 12));

    std::vector<std::string> payloads;
    for (const int workers : {0, 1, 4, 16}) {
        SCOPED_TRACE(workers);
        PayloadTestWriteOptions options = single;
        options.single_frame = false;
        options.worker_count = workers;
        const fs::path output = scratch.path() / ("indexed" + std::to_string(workers));
        const PayloadWriteResult result = write_payload(output, records, options);
        ASSERT_TRUE(result) << result.error;
        payloads.push_back(read_bytes(output));
        EXPECT_EQ(result.payload_length, payloads.back().size());
    }
    // Equality with the payload written without threads makes all four the same, so the checks
    // below need to look at one of them only.
    EXPECT_EQ(payloads[0], payloads[1]);
    EXPECT_EQ(payloads[0], payloads[2]);
    EXPECT_EQ(payloads[0], payloads[3]);

    const std::string& payload = payloads[0];
    const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
    PayloadIndex index;
    ASSERT_EQ(find_payload_index(bytes, payload.size(), index), PayloadIndexStatus::valid);
    EXPECT_EQ(index.record_count, records.size());
    EXPECT_EQ(index.stream_length, stream.size());
    EXPECT_EQ(index.frame_count, 3u); // 65 MiB and a little more, in frames of 32 MiB
    for (std::uint32_t i = 0; i < index.frame_count; ++i) {
        SCOPED_TRACE(i);
        const PayloadIndexFrame frame = payload_index_frame(index, i);
        ZSTD_frameHeader header;
        ASSERT_EQ(
            ZSTD_getFrameHeader(&header, bytes + frame.compressed_offset, frame.compressed_size),
            0u);
        // The declared size lets a reader set aside its output before it decodes; frames of the
        // sequential form leave the size unknown.
        EXPECT_EQ(header.frameContentSize, frame.decoded_size);
        EXPECT_LE(frame.decoded_size, payload_index_max_frame_size);
        EXPECT_LE(header.windowSize, std::uint64_t{1} << indexed_window_log);
        // 1024 bytes is the smallest window that zstd's window descriptor can state, so a shorter
        // frame may still declare that much.
        EXPECT_LE(header.windowSize, std::max<std::uint64_t>(frame.decoded_size, 1024));
        EXPECT_EQ(header.checksumFlag, 1u);
        EXPECT_EQ(header.dictID, 0u);
        // decode() makes a new context for each call, so a frame that refers back to an earlier
        // one would fail here, and so would one that needs a larger window than the limit passed
        // in. Passing means that frames can be decoded in any order.
        EXPECT_EQ(
            decode(std::string_view(payload).substr(frame.compressed_offset, frame.compressed_size),
                   payload_index_window_log),
            stream.substr(frame.decoded_offset, frame.decoded_size));
    }
    for (std::uint32_t i = 0; i < index.record_count; ++i) {
        const PayloadIndexRecord record = payload_index_record(index, i);
        EXPECT_EQ(index_name(index, i), records[i].name);
        EXPECT_EQ(record.size, records[i].size);
        // content_offset counts in the decoded stream and not in the payload, so contents may run
        // across frames: the 65 MiB of large.bin lie in all three. For main.dll it is 26, after 16
        // bytes of name, 2 of zero unit and 8 of size.
        EXPECT_EQ(stream.substr(record.content_offset, record.size), records[i].contents);
    }
    // A reader that knows nothing of the index skips it.
    EXPECT_EQ(decode(std::string_view(payload).substr(3, payload.size() - 12)), stream);
    // The standard trailer ends the indexed form too, so the payload's length is found in the same
    // way in both forms.
    EXPECT_EQ(payload.substr(payload.size() - 9), '\0' + le64(payload.size() - 8));
}

// The indexed form orders the records for compression, so that like files share a frame's
// window: the main library first, then by extension and file name without case, files of one
// name by their paths.
TEST(PayloadWriter, IndexedFormKeepsLikeFilesTogether) {
    const std::vector<std::u16string> given = {u"main.dll",    u"README",     u"b.txt",
                                               u"lib\\A.DLL",  u"lib\\b.dll", u"lib\\x\\a.dll",
                                               u"data\\b.TXT", u"z.bin"};
    // README has no extension and so goes before bin, dll and txt. A.DLL and x\a.dll count as one
    // file name, and their paths decide between them. b.dll follows both, although by path alone
    // lib\b.dll would come before lib\x\a.dll.
    const std::vector<std::u16string> expected = {u"main.dll",   u"README",        u"z.bin",
                                                  u"lib\\A.DLL", u"lib\\x\\a.dll", u"lib\\b.dll",
                                                  u"b.txt",      u"data\\b.TXT"};
    std::vector<PayloadRecord> records;
    for (std::size_t i = 0; i < given.size(); ++i) {
        records.push_back(memory_record(given[i], fixture_contents(i, 100)));
    }
    ScratchFolder scratch;
    PayloadTestWriteOptions options = test_options();
    options.single_frame = false;
    ASSERT_TRUE(write_payload(scratch.path() / "indexed", records, options));
    const std::string payload = read_bytes(scratch.path() / "indexed");
    PayloadIndex index;
    ASSERT_EQ(find_payload_index(reinterpret_cast<const unsigned char*>(payload.data()),
                                 payload.size(), index),
              PayloadIndexStatus::valid);
    std::vector<std::u16string> names;
    for (std::uint32_t i = 0; i < index.record_count; ++i) {
        names.push_back(index_name(index, i));
    }
    EXPECT_EQ(names, expected);
}

// Names that only case tells apart would be one file on Windows, written from two frames at
// once: such a folder is packed in the sequential form.
TEST(PayloadWriter, NamesThatDifferOnlyInCaseGetNoIndex) {
    ScratchFolder scratch;
    PayloadTestWriteOptions options = test_options();
    // The options ask for the indexed form, so the missing index below is the work of the two
    // names.
    options.single_frame = false;
    const std::vector<PayloadRecord> records = {memory_record(u"main.dll", "MZ"),
                                                memory_record(u"Data.txt", "a"),
                                                memory_record(u"data.TXT", "b")};
    ASSERT_TRUE(write_payload(scratch.path() / "payload", records, options));
    const std::string payload = read_bytes(scratch.path() / "payload");
    PayloadIndex index;
    EXPECT_EQ(find_payload_index(reinterpret_cast<const unsigned char*>(payload.data()),
                                 payload.size(), index),
              PayloadIndexStatus::absent);
    // Both files are still carried, in the order given and each with its own spelling; the
    // fallback changes the form and not the records.
    EXPECT_EQ(parse_records(decode(std::string_view(payload).substr(3, payload.size() - 12))),
              expected_records(records));
}

TEST(Crc32, IsTheCrcOfZlib) {
    // This is the well-known check value of the CRC, taken over the nine digits as text. With no
    // bytes at all, start value and final inversion cancel out and leave 0.
    EXPECT_EQ(crc32_of("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_of("", 0), 0u);
}
