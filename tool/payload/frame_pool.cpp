#include "tool/payload/frame_pool.h"

#include "tool/payload/indexed_payload_writer.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameProgression
#include <zstd.h>

#include <algorithm>

namespace {

// The history that a job of libzstd's worker threads gets from the frame before it, in
// libzstd's units: 9 is the whole window, each step less halves it. libzstd makes a job at least
// as long as its history, so the whole window would give jobs of 4 MiB and more history than a
// job's own bytes. A job spends about as long on its history as on its own bytes, so half the
// window packs markedly faster than the whole one for a payload a few per cent larger
// (bench/run measures both the packing and the payload's size).
constexpr int indexed_overlap_log = 8;

// Each frame alone, with its size known: it declares its content size, and a frame no longer
// than the window gets a window no larger than itself. libzstd's worker threads cut a frame
// into jobs at fixed offsets, whatever their number, so the bytes depend on the number of
// threads only between none and some: there is always at least one. Compressed in pieces, so
// that compressed counts the progress as libzstd makes it.
bool compress_frame(ZSTD_CCtx* context, const PayloadWriteOptions& options, int zstd_workers,
                    FrameJob& job, std::atomic<std::uint64_t>& compressed) {
    constexpr std::size_t piece = std::size_t{1} << 18;
    ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.compression_level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, indexed_window_log);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.content_checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0);
    // A libzstd without thread support refuses the workers and compresses on this thread.
    if (!ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, zstd_workers))) {
        ZSTD_CCtx_setParameter(context, ZSTD_c_jobSize, indexed_job_size);
        ZSTD_CCtx_setParameter(context, ZSTD_c_overlapLog, indexed_overlap_log);
    }
    ZSTD_CCtx_setPledgedSrcSize(context, job.input_size);
    job.output.resize(ZSTD_compressBound(job.input_size));
    ZSTD_outBuffer output = {job.output.data(), job.output.size(), 0};
    ZSTD_inBuffer input = {job.input.data(), 0, 0};
    std::uint64_t counted = 0;
    for (;;) {
        input.size = std::min(job.input_size, input.pos + piece);
        const ZSTD_EndDirective directive =
            input.size == job.input_size ? ZSTD_e_end : ZSTD_e_continue;
        const std::size_t status = ZSTD_compressStream2(context, &output, &input, directive);
        if (ZSTD_isError(status)) {
            job.error = std::string("compression failed: ") + ZSTD_getErrorName(status);
            return false;
        }
        if (directive == ZSTD_e_end && status == 0) {
            break;
        }
        const std::uint64_t consumed = ZSTD_getFrameProgression(context).consumed;
        if (consumed > counted) {
            compressed += consumed - counted;
            counted = consumed;
        }
    }
    compressed += job.input_size - counted;
    job.output_size = output.pos;
    return true;
}

} // namespace

FramePool::FramePool(const PayloadWriteOptions& options, int workers, int zstd_workers,
                     std::size_t slot_count)
    : options_(options), zstd_workers_(zstd_workers), slots_(slot_count) {
    for (int i = 0; i < workers; ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

FramePool::~FramePool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_workers_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void FramePool::submit(std::uint64_t frame, UniqueCCtx& own_context) {
    if (threads_.empty()) {
        FrameJob& job = slot(frame);
        compress_frame(own_context.get(), options_, zstd_workers_, job, compressed_);
        job.done = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot(frame).done = false;
        filled_ = frame + 1;
    }
    wake_workers_.notify_one();
}

void FramePool::work() {
    UniqueCCtx context(ZSTD_createCCtx());
    for (;;) {
        std::uint64_t frame = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_workers_.wait(lock, [this] { return closing_ || taken_ < filled_; });
            if (taken_ == filled_) {
                return;
            }
            frame = taken_++;
        }
        FrameJob& job = slot(frame);
        if (!context) {
            job.error = "cannot create the Zstandard compressor";
        } else {
            compress_frame(context.get(), options_, zstd_workers_, job, compressed_);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job.done = true;
        }
        frame_done_.notify_all();
    }
}
