/*
 * Turns a list of records into a finished payload file, or leaves no output behind when writing
 * fails. write_payload checks the records, picks the form and passes the encoding as a callback to
 * write_payload_file, which owns the file from opening to closing. Both share one
 * PayloadWriteResult, whose error text decides success.
 */
#include "tool/payload/payload_writer.h"

#include "tool/c_file.h"
#include "tool/payload/indexed_payload_writer.h"
#include "tool/payload/record_stream.h"
#include "tool/payload/sequential_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

bool check_payload_records(const std::vector<PayloadRecord>& records, std::string& error) {
    for (const PayloadRecord& record : records) {
        // In the stream a zero unit ends a name and an empty name is the terminator, so either
        // would make a reader lose its place.
        if (record.name.empty() || record.name.find(u'\0') != std::u16string::npos) {
            error = "a record name is empty or holds a NUL unit";
            return false;
        }
        // A size of 5 over 3 bytes of contents would make a reader take the next name's first unit
        // as contents.
        if (record.source.empty() && record.contents.size() != record.size) {
            error = "an in-memory record's size differs from its contents";
            return false;
        }
    }
    return true;
}

PayloadWriteResult write_payload_file(
    const std::filesystem::path& output, std::uint64_t total,
    const std::function<void(std::uint64_t, std::uint64_t, std::u16string_view)>& progress,
    const std::function<bool(std::FILE* file, PayloadWriteResult& result)>& write) {
    PayloadWriteResult result;
    UniqueFile file(open_file(output, "wb"));
    if (!file) {
        result.error = "cannot create '" + output.string() + "': " + std::strerror(errno);
        return result;
    }
    // fclose flushes buffered bytes, so its failure counts as a failed write. When write fails,
    // release is not reached and the reset below closes the file before its removal.
    if (!write(file.get(), result) || std::fclose(file.release()) != 0) {
        if (result.error.empty()) {
            result.error = "cannot write '" + output.string() + "': " + std::strerror(errno);
        }
        file.reset();
        std::error_code ignored;
        std::filesystem::remove(output, ignored);
        result.frames.clear();
        result.payload_length = 0;
        return result;
    }
    if (progress) {
        progress(total, total, u"");
    }
    return result;
}

PayloadWriteResult write_payload(const std::filesystem::path& output,
                                 const std::vector<PayloadRecord>& records,
                                 const PayloadWriteOptions& options) {
    // Returned before output is opened, so refused records leave an existing file untouched.
    PayloadWriteResult refused;
    if (!check_payload_records(records, refused.error)) {
        return refused;
    }
    const std::uint64_t total = record_stream_length(records);
    const bool indexed = !options.single_frame && !names_collide_without_case(records);
    return write_payload_file(
        output, total, options.progress, [&](std::FILE* file, PayloadWriteResult& result) {
            if (indexed) {
                return write_indexed_payload(file, records, options, result);
            }
            SequentialEncoder encoder(options, total, file, result);
            // The && chain fixes the order: written() is read for the trailer only after end_frame
            // has succeeded.
            return encoder.start() && put_record_stream(encoder, records, result.error) &&
                   encoder.end_frame() && encoder.finish(payload_trailer(encoder.written()));
        });
}
