#include "tool/payload/sequential_encoder.h"

#include "common/payload_format.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameProgression
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

constexpr int mt_job_size = 16 << 20;
constexpr int mt_overlap_log = 6; // 1/8 of the window

} // namespace

SequentialEncoder::SequentialEncoder(const PayloadWriteOptions& options, std::uint64_t total,
                                     std::FILE* file, PayloadWriteResult& result)
    : options_(options), file_(file), result_(result), total_(total) {}

bool SequentialEncoder::start() {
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
            // application, and give every job the full window of history. 16 MiB jobs over
            // 16 MiB of history keep all cores busy for a slightly larger output.
            ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, mt_job_size);
            ZSTD_CCtx_setParameter(c, ZSTD_c_overlapLog, mt_overlap_log);
        }
    }
    out_.resize(ZSTD_CStreamOutSize());
    return write_raw(payload_magic, payload_magic_size);
}

bool SequentialEncoder::put(const void* data, std::size_t size) {
    if (size == 0) {
        return true;
    }
    if (!compress(static_cast<const unsigned char*>(data), size)) {
        return false;
    }
    offset_ += size;
    return true;
}

bool SequentialEncoder::end_frame() {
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

bool SequentialEncoder::write_raw(const void* data, std::size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
        return fail(std::string("cannot write the payload: ") + std::strerror(errno));
    }
    written_ += size;
    return true;
}

bool SequentialEncoder::finish(std::string_view trailer) {
    if (!end_frame() || !write_raw(trailer.data(), trailer.size())) {
        return false;
    }
    result_.payload_length = written_;
    result_.decoded_length = offset_;
    return true;
}

bool SequentialEncoder::fail(std::string message) {
    result_.error = std::move(message);
    return false;
}

bool SequentialEncoder::set(ZSTD_cParameter parameter, int value) {
    const std::size_t status = ZSTD_CCtx_setParameter(context_.get(), parameter, value);
    if (ZSTD_isError(status)) {
        return fail(std::string("cannot set a compression parameter: ") +
                    ZSTD_getErrorName(status));
    }
    return true;
}

// The first call of a frame is always ZSTD_e_continue: a frame begun with ZSTD_e_end would
// learn the input's size and shrink its window below 2^27.
bool SequentialEncoder::compress(const unsigned char* data, std::size_t size) {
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

// One compression call; returns what is left to flush, or error_.
std::size_t SequentialEncoder::step(ZSTD_inBuffer& input, ZSTD_EndDirective directive) {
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
// taken in long before it is compressed. Its count starts again with every frame, so the frames
// before add their whole length. in_call: bytes of the current call taken so far.
void SequentialEncoder::report(std::size_t in_call) {
    if (!options_.progress) {
        return;
    }
    const std::uint64_t in_frame = offset_ + in_call - frame_decoded_start_;
    const ZSTD_frameProgression frame = ZSTD_getFrameProgression(context_.get());
    options_.progress(frame_decoded_start_ + std::min<std::uint64_t>(frame.consumed, in_frame),
                      total_, reading_);
}
