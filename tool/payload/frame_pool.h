#pragma once
// The compression of the indexed form's frames: frames are filled by the calling thread in
// order, compressed by the pool's threads in any order (each through zstd_workers of libzstd's
// threads) and written by the calling thread in order; at most slot_count frames are in memory
// at once.

#include "tool/payload/payload_writer.h"

#include <zstd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct CCtxFreer {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using UniqueCCtx = std::unique_ptr<ZSTD_CCtx, CCtxFreer>;

// One frame on its way: its decoded bytes, then its compressed bytes.
struct FrameJob {
    std::vector<unsigned char> input;
    std::size_t input_size = 0;
    std::vector<unsigned char> output;
    std::size_t output_size = 0;
    bool done = false;
    std::string error;
};

class FramePool {
  public:
    // With workers 0 the frames are compressed by submit, on the calling thread.
    FramePool(const PayloadWriteOptions& options, int workers, int zstd_workers,
              std::size_t slot_count);
    ~FramePool();

    std::size_t slot_count() const { return slots_.size(); }
    FrameJob& slot(std::uint64_t frame) { return slots_[frame % slots_.size()]; }

    // The slot of frame has been filled; own_context compresses it when the pool has no threads.
    void submit(std::uint64_t frame, UniqueCCtx& own_context);

    // Waits for frame, calling report with the bytes compressed so far now and then.
    template <typename Report>
    FrameJob& wait(std::uint64_t frame, Report report) {
        std::unique_lock<std::mutex> lock(mutex_);
        FrameJob& job = slot(frame);
        while (!frame_done_.wait_for(lock, std::chrono::milliseconds(50),
                                     [&job] { return job.done; })) {
            lock.unlock();
            report(compressed_.load());
            lock.lock();
        }
        return job;
    }

    std::uint64_t compressed() const { return compressed_.load(); }

  private:
    void work();

    const PayloadWriteOptions& options_;
    const int zstd_workers_;
    std::atomic<std::uint64_t> compressed_{0};
    std::vector<FrameJob> slots_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_workers_;
    std::condition_variable frame_done_;
    std::uint64_t filled_ = 0;
    std::uint64_t taken_ = 0;
    bool closing_ = false;
};
