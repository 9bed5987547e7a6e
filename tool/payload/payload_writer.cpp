#include "tool/payload/payload_writer.h"

#include "common/payload_format.h"
#include "tool/c_file.h"
#include "tool/payload/indexed_payload_writer.h"
#include "tool/little_endian_writing.h"
#include "tool/payload/payload_test_forms.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameProgression
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace {

constexpr std::size_t read_chunk_size = std::size_t{1} << 20;
constexpr int mt_job_size = 16 << 20;
constexpr int mt_overlap_log = 6; // 1/8 of the window
constexpr std::uint32_t skippable_magic = 0x184D2A5E;
constexpr char skippable_contents[] = "skipped";

struct CCtxFreer {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

std::string path_text(const std::filesystem::path& path) {
    return path.string();
}

std::string record_header(const PayloadRecord& record) {
    std::string header;
    for (char16_t unit : record.name) {
        append_le(header, unit, 2);
    }
    append_le(header, 0, 2);
    append_le(header, record.size, 8);
    return header;
}

std::uint64_t decoded_stream_length(const std::vector<PayloadRecord>& records,
                                    const PayloadTestWriteOptions& options) {
    std::uint64_t total = 2 + options.bytes_after_terminator.size();
    for (const PayloadRecord& record : records) {
        total += 2 * record.name.size() + 10 + record.size;
    }
    return total;
}

// A point of the decoded stream where the frame layout changes.
struct FrameBreak {
    std::uint64_t offset;
    bool skippable; // otherwise a plain split
};

// Compresses the decoded stream into frames and writes them, with the magic and the trailer,
// to the payload file. Bytes arrive through put() in stream order.
class PayloadEncoder {
  public:
    // limit: the decoded bytes to write; put() drops the rest.
    PayloadEncoder(const PayloadTestWriteOptions& options, std::uint64_t limit, std::FILE* file,
                   PayloadWriteResult& result)
        : options_(options), file_(file), result_(result), limit_(limit) {
        for (std::uint64_t offset : options.frame_splits) {
            breaks_.push_back({offset, false});
        }
        for (std::uint64_t offset : options.skippable_frames) {
            breaks_.push_back({offset, true});
        }
        std::stable_sort(
            breaks_.begin(), breaks_.end(),
            [](const FrameBreak& a, const FrameBreak& b) { return a.offset < b.offset; });
    }

    bool start() {
        for (const FrameBreak& point : breaks_) {
            if (point.offset > limit_) {
                return fail("frame break at decoded offset " + std::to_string(point.offset) +
                            " lies past the stream's end (" + std::to_string(limit_) + ")");
            }
        }
        context_.reset(ZSTD_createCCtx());
        if (!context_) {
            return fail("cannot create the Zstandard compressor");
        }
        int workers = options_.worker_count;
        if (workers < 0) {
            workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        }
        ZSTD_CCtx* c = context_.get();
        if (!set(ZSTD_c_compressionLevel, options_.compression_level) ||
            !set(ZSTD_c_windowLog, payload_window_log) || !set(ZSTD_c_contentSizeFlag, 0) ||
            !set(ZSTD_c_checksumFlag, options_.content_checksum ? 1 : 0) ||
            !set(ZSTD_c_dictIDFlag, 0)) {
            return false;
        }
        if (workers > 0) {
            if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers))) {
                // A libzstd without thread support compresses on this thread.
                ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 0);
            } else {
                // With a 2^27 window libzstd would cut jobs of 512 MiB, one for a whole
                // application, and give every job the full window of history. 16 MiB jobs
                // over 16 MiB of history keep all cores busy for about 2% more output.
                ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, mt_job_size);
                ZSTD_CCtx_setParameter(c, ZSTD_c_overlapLog, mt_overlap_log);
            }
        }
        out_.resize(ZSTD_CStreamOutSize());
        return write_raw(payload_magic, payload_magic_size) && take_breaks();
    }

    bool put(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (size > 0 && offset_ < limit_) {
            std::uint64_t room = limit_ - offset_;
            if (next_break_ < breaks_.size()) {
                room = breaks_[next_break_].offset - offset_;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
            if (!compress(bytes, n)) {
                return false;
            }
            bytes += n;
            size -= n;
            offset_ += n;
            if (!take_breaks()) {
                return false;
            }
        }
        return true;
    }

    bool finish() {
        if (!end_frame()) {
            return false;
        }
        std::string trailer;
        if (options_.trailer == PayloadTrailer::standard) {
            trailer.push_back('\0');
            append_le(trailer, written_ + 9 - 8, 8);
        } else if (options_.trailer == PayloadTrailer::custom) {
            trailer = options_.custom_trailer;
        }
        if (!write_raw(trailer.data(), trailer.size())) {
            return false;
        }
        result_.payload_length = written_;
        result_.decoded_length = limit_;
        return true;
    }

    // The record being read, for the progress callback.
    void reading(std::u16string_view name) { reading_ = name; }

  private:
    bool fail(std::string message) {
        result_.error = std::move(message);
        return false;
    }

    bool set(ZSTD_cParameter parameter, int value) {
        const std::size_t status = ZSTD_CCtx_setParameter(context_.get(), parameter, value);
        if (ZSTD_isError(status)) {
            return fail(std::string("cannot set a compression parameter: ") +
                        ZSTD_getErrorName(status));
        }
        return true;
    }

    bool write_raw(const void* data, std::size_t size) {
        if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
            return fail(std::string("cannot write the payload: ") + std::strerror(errno));
        }
        written_ += size;
        return true;
    }

    // Handles every break at the current offset, in the order given.
    bool take_breaks() {
        while (next_break_ < breaks_.size() && breaks_[next_break_].offset == offset_) {
            const FrameBreak point = breaks_[next_break_++];
            if (!end_frame()) {
                return false;
            }
            if (point.skippable) {
                std::string frame;
                append_le(frame, skippable_magic, 4);
                append_le(frame, sizeof(skippable_contents) - 1, 4);
                frame.append(skippable_contents, sizeof(skippable_contents) - 1);
                result_.frames.push_back({written_, frame.size(), true});
                if (!write_raw(frame.data(), frame.size())) {
                    return false;
                }
            }
        }
        return true;
    }

    // The first call of a frame is always ZSTD_e_continue: a frame begun with ZSTD_e_end would
    // learn the input's size and shrink its window below 2^27.
    bool compress(const unsigned char* data, std::size_t size) {
        if (!frame_open_) {
            frame_open_ = true;
            frame_start_ = written_;
            frame_decoded_start_ = offset_;
        }
        ZSTD_inBuffer input = {data, size, 0};
        while (input.pos < input.size) {
            if (step(input, ZSTD_e_continue) == error_) {
                return false;
            }
        }
        return true;
    }

    bool end_frame() {
        if (!frame_open_) {
            return true;
        }
        ZSTD_inBuffer input = {nullptr, 0, 0};
        for (;;) {
            const std::size_t remaining = step(input, ZSTD_e_end);
            if (remaining == error_) {
                return false;
            }
            if (remaining == 0) {
                break;
            }
        }
        frame_open_ = false;
        result_.frames.push_back({frame_start_, written_ - frame_start_, false});
        // Parameters stay; the next compress() call begins a new frame.
        ZSTD_CCtx_reset(context_.get(), ZSTD_reset_session_only);
        return true;
    }

    // One compression call; returns what is left to flush, or error_.
    std::size_t step(ZSTD_inBuffer& input, ZSTD_EndDirective directive) {
        ZSTD_outBuffer output = {out_.data(), out_.size(), 0};
        const std::size_t status = ZSTD_compressStream2(context_.get(), &output, &input, directive);
        if (ZSTD_isError(status)) {
            fail(std::string("compression failed: ") + ZSTD_getErrorName(status));
            return error_;
        }
        if (!write_raw(out_.data(), output.pos)) {
            return error_;
        }
        report(input.pos);
        return status;
    }

    // The compressor's own count, not the bytes handed to it: with worker threads the input is
    // taken in long before it is compressed. Its count starts again with every frame, so the
    // frames before add their whole length. in_call: bytes of the current call taken so far.
    void report(std::size_t in_call) {
        if (!options_.progress) {
            return;
        }
        const std::uint64_t in_frame = offset_ + in_call - frame_decoded_start_;
        const ZSTD_frameProgression frame = ZSTD_getFrameProgression(context_.get());
        options_.progress(frame_decoded_start_ + std::min<std::uint64_t>(frame.consumed, in_frame),
                          limit_, reading_);
    }

    static constexpr std::size_t error_ = static_cast<std::size_t>(-1);

    const PayloadTestWriteOptions& options_;
    std::FILE* file_;
    PayloadWriteResult& result_;
    std::uint64_t limit_;
    std::unique_ptr<ZSTD_CCtx, CCtxFreer> context_;
    std::vector<unsigned char> out_;
    std::vector<FrameBreak> breaks_;
    std::size_t next_break_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t written_ = 0;
    bool frame_open_ = false;
    std::uint64_t frame_start_ = 0;
    std::uint64_t frame_decoded_start_ = 0;
    std::u16string_view reading_;
};

bool validate_records(const std::vector<PayloadRecord>& records, bool any_names,
                      std::string& error) {
    for (const PayloadRecord& record : records) {
        if (record.name.empty() ||
            (!any_names && record.name.find(u'\0') != std::u16string::npos)) {
            error = "a record name is empty or holds a NUL unit";
            return false;
        }
        if (record.source.empty() && record.contents.size() != record.size) {
            error = "an in-memory record's size differs from its contents";
            return false;
        }
    }
    return true;
}

bool write_file_contents(PayloadEncoder& encoder, const PayloadRecord& record,
                         std::vector<unsigned char>& buffer, std::string& error) {
    UniqueFile file(open_file(record.source, "rb"));
    if (!file) {
        error = "cannot open '" + path_text(record.source) + "': " + std::strerror(errno);
        return false;
    }
    std::uint64_t left = record.size;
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
        if (!encoder.put(buffer.data(), got)) {
            return false;
        }
        left -= got;
    }
    if (std::fgetc(file.get()) != EOF) {
        error = "'" + path_text(record.source) + "' became longer while being packed";
        return false;
    }
    return true;
}

bool write_stream(PayloadEncoder& encoder, const std::vector<PayloadRecord>& records,
                  const PayloadTestWriteOptions& options, std::string& error) {
    std::vector<unsigned char> buffer(read_chunk_size);
    for (const PayloadRecord& record : records) {
        const std::string header = record_header(record);
        encoder.reading(record.name);
        if (!encoder.put(header.data(), header.size())) {
            return false;
        }
        if (record.source.empty()) {
            for (std::size_t at = 0; at < record.contents.size(); at += read_chunk_size) {
                const std::size_t n = std::min(read_chunk_size, record.contents.size() - at);
                if (!encoder.put(record.contents.data() + at, n)) {
                    return false;
                }
            }
        } else if (!write_file_contents(encoder, record, buffer, error)) {
            return false;
        }
    }
    // Every file is read: what remains is compression, often most of the work.
    encoder.reading(u"");
    const unsigned char terminator[2] = {0, 0};
    if (!encoder.put(terminator, sizeof(terminator)) ||
        !encoder.put(options.bytes_after_terminator.data(),
                     options.bytes_after_terminator.size())) {
        return false;
    }
    return true;
}

// The test forms shape frames and trailer of the sequential form only.
bool indexed_form(const std::vector<PayloadRecord>& records,
                  const PayloadTestWriteOptions& options) {
    return !options.single_frame && options.frame_splits.empty() &&
           options.skippable_frames.empty() && options.trailer == PayloadTrailer::standard &&
           options.bytes_after_terminator.empty() && options.truncate_decoded == 0 &&
           (options.any_names || !names_collide_without_case(records));
}

} // namespace

PayloadWriteResult write_payload(const std::filesystem::path& output,
                                 const std::vector<PayloadRecord>& records,
                                 const PayloadTestWriteOptions& options) {
    PayloadWriteResult result;
    if (!validate_records(records, options.any_names, result.error)) {
        return result;
    }
    UniqueFile file(open_file(output, "wb"));
    if (!file) {
        result.error = "cannot create '" + path_text(output) + "': " + std::strerror(errno);
        return result;
    }
    const std::uint64_t full = decoded_stream_length(records, options);
    const std::uint64_t total = full - std::min(full, options.truncate_decoded);
    bool written = false;
    if (indexed_form(records, options)) {
        written = write_indexed_payload(file.get(), records, options, result) &&
                  std::fclose(file.release()) == 0;
    } else {
        PayloadEncoder encoder(options, total, file.get(), result);
        written = encoder.start() && write_stream(encoder, records, options, result.error) &&
                  encoder.finish() && std::fclose(file.release()) == 0;
    }
    if (!written) {
        if (result.error.empty()) {
            result.error = "cannot write '" + path_text(output) + "': " + std::strerror(errno);
        }
        file.reset();
        std::error_code ignored;
        std::filesystem::remove(output, ignored);
        result.frames.clear();
        result.payload_length = 0;
        return result;
    }
    if (options.progress) {
        options.progress(total, total, u"");
    }
    return result;
}

PayloadWriteResult write_payload(const std::filesystem::path& output,
                                 const std::vector<PayloadRecord>& records,
                                 const PayloadWriteOptions& options) {
    PayloadTestWriteOptions standard;
    static_cast<PayloadWriteOptions&>(standard) = options;
    return write_payload(output, records, standard);
}
