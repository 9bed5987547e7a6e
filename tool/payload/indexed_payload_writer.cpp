#include "tool/payload/indexed_payload_writer.h"

#include "common/crc32.h"
#include "common/payload_format.h"
#include "common/payload_index.h"
#include "common/payload_names.h"
#include "tool/c_file.h"
#include "tool/little_endian_writing.h"
#include "tool/payload/record_stream.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameProgression
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The history that a job of libzstd's worker threads gets from the frame before it, in
// libzstd's units: 9 is the whole window, each step less halves it. libzstd makes a job at least
// as long as its history, so the whole window would give jobs of 4 MiB and more history than a
// job's own bytes. A job spends about as long on its history as on its own bytes, so half the
// window packs markedly faster than the whole one for a payload a few per cent larger
// (bench/run measures both the packing and the payload's size).
constexpr int indexed_overlap_log = 8;

// The memory for frames held ahead (up to a frame of decoded and one of compressed bytes each),
// beyond one per compressing thread and the one being filled.
constexpr std::size_t indexed_writer_frame_budget = std::size_t{256} << 20;

// The decoded record stream, produced front to back from the records' headers, their
// in-memory contents and their files.
class RecordStreamSource {
  public:
    explicit RecordStreamSource(const std::vector<PayloadRecord>& records) : records_(records) {}

    bool fill(unsigned char* out, std::size_t count, std::string& error) {
        while (count > 0) {
            if (pending_.size() > pending_at_) {
                const std::size_t n = std::min(count, pending_.size() - pending_at_);
                std::memcpy(out, pending_.data() + pending_at_, n);
                pending_at_ += n;
                out += n;
                count -= n;
                continue;
            }
            if (content_left_ > 0) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(count, content_left_));
                if (!take_contents(out, n, error)) {
                    return false;
                }
                out += n;
                count -= n;
                content_left_ -= n;
                if (content_left_ == 0 && !end_contents(error)) {
                    return false;
                }
                continue;
            }
            if (!next_record(error)) {
                return false;
            }
        }
        return true;
    }

    // The record whose bytes are being read; empty before the first and after the last.
    std::u16string_view reading() const {
        return current_ != nullptr && !terminated_ ? std::u16string_view(current_->name)
                                                   : std::u16string_view();
    }

  private:
    bool next_record(std::string& error) {
        pending_.clear();
        pending_at_ = 0;
        if (next_ == records_.size()) {
            if (terminated_) {
                error = "the record stream is longer than its records";
                return false;
            }
            terminated_ = true;
            append_record_terminator(pending_);
            return true;
        }
        current_ = &records_[next_++];
        append_record_header(pending_, current_->name, current_->size);
        content_left_ = current_->size;
        memory_at_ = 0;
        if (current_->source.empty() || current_->size == 0) {
            return current_->source.empty() || (open_source(error) && end_contents(error));
        }
        return open_source(error);
    }

    bool open_source(std::string& error) {
        file_.reset(open_file(current_->source, "rb"));
        if (!file_) {
            error = "cannot open '" + current_->source.string() + "': " + std::strerror(errno);
            return false;
        }
        return true;
    }

    bool take_contents(unsigned char* out, std::size_t n, std::string& error) {
        if (current_->source.empty()) {
            std::memcpy(out, current_->contents.data() + memory_at_, n);
            memory_at_ += n;
            return true;
        }
        if (std::fread(out, 1, n, file_.get()) != n) {
            error =
                "'" + current_->source.string() + "' " +
                (std::ferror(file_.get()) ? std::string("cannot be read: ") + std::strerror(errno)
                                          : std::string("became shorter while being packed"));
            return false;
        }
        return true;
    }

    bool end_contents(std::string& error) {
        if (file_) {
            const bool longer = std::fgetc(file_.get()) != EOF;
            file_.reset();
            if (longer) {
                error = "'" + current_->source.string() + "' became longer while being packed";
                return false;
            }
        }
        return true;
    }

    const std::vector<PayloadRecord>& records_;
    std::size_t next_ = 0;
    const PayloadRecord* current_ = nullptr;
    std::string pending_;
    std::size_t pending_at_ = 0;
    std::uint64_t content_left_ = 0;
    std::size_t memory_at_ = 0;
    UniqueFile file_;
    bool terminated_ = false;
};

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

// Frames are filled by the calling thread in order, compressed by the pool's threads in any
// order (each through zstd_workers of libzstd's threads) and written by the calling thread in
// order; at most slot_count frames are in memory at once.
class FramePool {
  public:
    FramePool(const PayloadWriteOptions& options, int workers, int zstd_workers,
              std::size_t slot_count)
        : options_(options), zstd_workers_(zstd_workers), slots_(slot_count) {
        for (int i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }

    ~FramePool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        wake_workers_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    std::size_t slot_count() const { return slots_.size(); }
    FrameJob& slot(std::uint64_t frame) { return slots_[frame % slots_.size()]; }

    // The slot of frame has been filled.
    void submit(std::uint64_t frame, UniqueCCtx& own_context) {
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
    void work() {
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

bool write_bytes(std::FILE* file, const void* data, std::size_t size, std::string& error) {
    if (size > 0 && std::fwrite(data, 1, size, file) != size) {
        error = std::string("cannot write the payload: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The part of a record's name by which it is ordered: from its last component's last dot (the
// whole component without one), then the last component, both without case.
struct OrderKey {
    std::u16string extension;
    std::u16string file_name;
};

OrderKey order_key(const std::u16string& name) {
    const std::size_t slash = name.rfind(u'\\');
    std::u16string file_name(name.begin() + (slash == std::u16string::npos ? 0 : slash + 1),
                             name.end());
    std::transform(file_name.begin(), file_name.end(), file_name.begin(), payload_name_upcase);
    const std::size_t dot = file_name.rfind(u'.');
    std::u16string extension(
        dot == std::u16string::npos ? file_name.end() : file_name.begin() + dot, file_name.end());
    return {std::move(extension), std::move(file_name)};
}

// The main library first, then the others by extension and file name, their paths apart: files
// of one kind, and of one name in several folders, come together, within the window of one
// frame. The frames start without history, so records compress as well as they are alike to
// their neighbours; in path order the like ones lie folders apart.
std::vector<PayloadRecord> in_compression_order(const std::vector<PayloadRecord>& records) {
    std::vector<std::pair<OrderKey, std::size_t>> keyed;
    for (std::size_t i = 1; i < records.size(); ++i) {
        keyed.emplace_back(order_key(records[i].name), i);
    }
    std::sort(keyed.begin(), keyed.end(), [&records](const auto& a, const auto& b) {
        if (a.first.extension != b.first.extension) {
            return a.first.extension < b.first.extension;
        }
        if (a.first.file_name != b.first.file_name) {
            return a.first.file_name < b.first.file_name;
        }
        return records[a.second].name < records[b.second].name;
    });
    std::vector<PayloadRecord> ordered;
    ordered.reserve(records.size());
    if (!records.empty()) {
        ordered.push_back(records.front());
    }
    for (const auto& entry : keyed) {
        ordered.push_back(records[entry.second]);
    }
    return ordered;
}

} // namespace

bool names_collide_without_case(const std::vector<PayloadRecord>& records) {
    std::vector<std::uint32_t> order(records.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const auto name_of = [&records](std::uint32_t i) {
        return PayloadName{records[i].name.data(), records[i].name.size()};
    };
    std::uint32_t file = 0;
    std::uint32_t other = 0;
    return find_payload_name_clash(order.data(), static_cast<std::uint32_t>(order.size()), name_of,
                                   file, other);
}

bool write_indexed_payload(std::FILE* file, const std::vector<PayloadRecord>& given,
                           const PayloadWriteOptions& options, PayloadWriteResult& result) {
    const std::vector<PayloadRecord> records = in_compression_order(given);
    std::string& error = result.error;
    // The index's record table and names; the frames' table is known once they are written.
    std::string record_table;
    std::string names;
    std::uint64_t stream_length = 0;
    std::uint64_t name_units = 0;
    for (const PayloadRecord& record : records) {
        const std::uint64_t content_offset = stream_length + record_header_size(record.name.size());
        append_le(record_table, content_offset, 8);
        append_le(record_table, record.size, 8);
        append_le(record_table, name_units, 4);
        append_le(record_table, record.name.size(), 4);
        for (char16_t unit : record.name) {
            append_le(names, unit, 2);
        }
        name_units += record.name.size();
        stream_length = content_offset + record.size;
    }
    stream_length += record_terminator_size;
    const std::uint64_t frame_count = (stream_length + indexed_frame_size - 1) / indexed_frame_size;
    const std::uint64_t contents_size = payload_index_header_size +
                                        frame_count * payload_index_frame_entry_size +
                                        record_table.size() + names.size();
    if (contents_size > UINT32_MAX || records.size() > UINT32_MAX || name_units > UINT32_MAX) {
        error = "too many files or names for the payload's index";
        return false;
    }

    // The index goes in front of the frames: its place is kept and it is written last.
    const std::uint64_t frames_start = payload_magic_size + 8 + contents_size;
    if (!write_bytes(file, payload_magic, payload_magic_size, error)) {
        return false;
    }
    const std::string placeholder(static_cast<std::size_t>(8 + contents_size), '\0');
    if (!write_bytes(file, placeholder.data(), placeholder.size(), error)) {
        return false;
    }
    result.frames.push_back({payload_magic_size, 8 + contents_size, true});

    // The threads are shared out between frames at once and libzstd's workers inside each:
    // enough frames at once that their jobs keep every thread busy. Without threads the
    // calling thread drives one frame at a time, through one of libzstd's workers.
    int threads = options.worker_count;
    if (threads < 0) {
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }
    constexpr int jobs_per_frame = static_cast<int>(indexed_frame_size / indexed_job_size);
    const int workers = static_cast<int>(
        std::min<std::uint64_t>((threads + jobs_per_frame - 1) / jobs_per_frame, frame_count));
    const int zstd_workers = workers == 0 ? 1 : (threads + workers - 1) / workers;
    // One frame being filled while the others are compressed, and more ahead within the budget.
    const std::size_t slot_count = std::max<std::size_t>(
        workers + 1, std::min<std::size_t>(2 * workers, indexed_writer_frame_budget /
                                                            (2 * std::size_t{indexed_frame_size})));
    UniqueCCtx own_context;
    if (workers == 0) {
        own_context.reset(ZSTD_createCCtx());
        if (!own_context) {
            error = "cannot create the Zstandard compressor";
            return false;
        }
    }
    RecordStreamSource source(records);
    std::string frame_table;
    std::uint64_t compressed_offset = frames_start;
    {
        FramePool pool(options, workers, zstd_workers, slot_count);
        std::uint64_t written = 0;
        const auto report = [&](std::uint64_t compressed) {
            if (options.progress) {
                options.progress(compressed, stream_length, source.reading());
            }
        };
        const auto write_next = [&]() {
            FrameJob& job = pool.wait(written, report);
            if (!job.error.empty()) {
                error = job.error;
                return false;
            }
            append_le(frame_table, compressed_offset, 8);
            append_le(frame_table, written * indexed_frame_size, 8);
            append_le(frame_table, job.output_size, 4);
            append_le(frame_table, job.input_size, 4);
            result.frames.push_back({compressed_offset, job.output_size, false});
            compressed_offset += job.output_size;
            ++written;
            if (!write_bytes(file, job.output.data(), job.output_size, error)) {
                return false;
            }
            report(pool.compressed());
            return true;
        };
        for (std::uint64_t frame = 0; frame < frame_count; ++frame) {
            if (frame >= pool.slot_count() && !write_next()) {
                return false;
            }
            FrameJob& job = pool.slot(frame);
            job.input_size = static_cast<std::size_t>(std::min<std::uint64_t>(
                indexed_frame_size, stream_length - frame * indexed_frame_size));
            job.input.resize(job.input_size);
            job.error.clear();
            if (!source.fill(job.input.data(), job.input_size, error)) {
                return false;
            }
            pool.submit(frame, own_context);
        }
        while (written < frame_count) {
            if (!write_next()) {
                return false;
            }
        }
    }

    const std::string trailer = payload_trailer(compressed_offset);
    if (!write_bytes(file, trailer.data(), trailer.size(), error)) {
        return false;
    }

    std::string contents(reinterpret_cast<const char*>(payload_index_tag),
                         sizeof payload_index_tag);
    append_le(contents, payload_index_version, 4);
    append_le(contents, 0, 4); // the checksum, below
    append_le(contents, records.size(), 4);
    append_le(contents, frame_count, 4);
    append_le(contents, name_units, 4);
    append_le(contents, stream_length, 8);
    contents += frame_table;
    contents += record_table;
    contents += names;
    const std::uint32_t checksum = crc32_of(contents.data() + 12, contents.size() - 12);
    for (int i = 0; i < 4; ++i) {
        contents[8 + i] = static_cast<char>(checksum >> (8 * i));
    }
    std::string frame;
    append_le(frame, payload_index_magic, 4);
    append_le(frame, contents.size(), 4);
    frame += contents;
    if (std::fseek(file, static_cast<long>(payload_magic_size), SEEK_SET) != 0 ||
        !write_bytes(file, frame.data(), frame.size(), error)) {
        if (error.empty()) {
            error = std::string("cannot write the payload: ") + std::strerror(errno);
        }
        return false;
    }
    result.payload_length = compressed_offset + payload_trailer_size;
    result.decoded_length = stream_length;
    return true;
}
