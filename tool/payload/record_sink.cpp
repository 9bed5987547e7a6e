/*
 * Pushes the whole record stream into a RecordSink: for each record its header, then its contents
 * from memory or from its file, and one terminator after the last. The stream is sequential, so
 * the first failure ends it and the sink is left with a partial stream. A false from the sink
 * leaves error as it was, since the sink keeps its own message; error is set here only for trouble
 * with a file.
 */
#include "tool/payload/record_sink.h"

#include "tool/c_file.h"
#include "tool/payload/record_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t read_chunk_size = std::size_t{1} << 20;

std::string path_text(const std::filesystem::path& path) {
    return path.string();
}

bool put_file_contents(RecordSink& sink, const PayloadRecord& record,
                       std::vector<unsigned char>& buffer, std::string& error) {
    UniqueFile file(open_file(record.source, "rb"));
    if (!file) {
        error = "cannot open '" + path_text(record.source) + "': " + std::strerror(errno);
        return false;
    }
    std::uint64_t left = record.size;
    // With a 1 MiB buffer a file of 2.5 MiB takes three reads, of 1 MiB, 1 MiB and 512 KiB. A
    // short read fails at once, because the header already promised record.size bytes to the sink.
    while (left > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        const std::size_t got = std::fread(buffer.data(), 1, want, file.get());
        if (got != want) {
            error =
                "'" + path_text(record.source) + "' " +
                (std::ferror(file.get()) ? std::string("cannot be read: ") + std::strerror(errno)
                                         : std::string("became shorter while being packed"));
            return false;
        }
        if (!sink.put(buffer.data(), got)) {
            return false;
        }
        left -= got;
    }
    // One byte past the promised size shows that the file grew. An empty file skips the loop but
    // still comes here, so it is checked too.
    if (std::fgetc(file.get()) != EOF) {
        error = "'" + path_text(record.source) + "' became longer while being packed";
        return false;
    }
    return true;
}

} // namespace

bool put_record_stream(RecordSink& sink, const std::vector<PayloadRecord>& records,
                       std::string& error) {
    std::vector<unsigned char> buffer(read_chunk_size);
    for (const PayloadRecord& record : records) {
        std::string header;
        append_record_header(header, record.name, record.size);
        sink.reading(record.name);
        if (!sink.put(header.data(), header.size())) {
            return false;
        }
        if (record.source.empty()) {
            // The header gives record.size while this loop goes by contents.size(), so the two
            // must be equal in an in-memory record.
            for (std::size_t at = 0; at < record.contents.size(); at += read_chunk_size) {
                const std::size_t n = std::min(read_chunk_size, record.contents.size() - at);
                if (!sink.put(record.contents.data() + at, n)) {
                    return false;
                }
            }
        } else if (!put_file_contents(sink, record, buffer, error)) {
            return false;
        }
    }
    // Every file is read: what remains is compression, often most of the work.
    sink.reading(u"");
    std::string terminator;
    append_record_terminator(terminator);
    return sink.put(terminator.data(), terminator.size());
}
