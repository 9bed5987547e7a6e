#include "tool/payload/indexed_payload_writer.h"

#include "common/crc32.h"
#include "common/payload_format.h"
#include "common/payload_index.h"
#include "common/payload_names.h"
#include "tool/little_endian_writing.h"
#include "tool/payload/compression_order.h"
#include "tool/payload/frame_pool.h"
#include "tool/payload/record_stream.h"
#include "tool/payload/record_stream_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The memory for frames held ahead (up to a frame of decoded and one of compressed bytes each),
// beyond one per compressing thread and the one being filled.
constexpr std::size_t indexed_writer_frame_budget = std::size_t{256} << 20;

bool write_bytes(std::FILE* file, const void* data, std::size_t size, std::string& error) {
    if (size > 0 && std::fwrite(data, 1, size, file) != size) {
        error = std::string("cannot write the payload: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// What the records decide of the index: its record table and names, the stream's length and
// the number of frames; the frames' table is known once they are written.
struct IndexPlan {
    std::string record_table;
    std::string names;
    std::uint64_t record_count = 0;
    std::uint64_t stream_length = 0;
    std::uint64_t name_units = 0;
    std::uint64_t frame_count = 0;
    std::uint64_t contents_size = 0; // of the index frame, after its 8-byte header
};

bool plan_index(const std::vector<PayloadRecord>& records, IndexPlan& plan, std::string& error) {
    for (const PayloadRecord& record : records) {
        const std::uint64_t content_offset =
            plan.stream_length + record_header_size(record.name.size());
        append_le(plan.record_table, content_offset, 8);
        append_le(plan.record_table, record.size, 8);
        append_le(plan.record_table, plan.name_units, 4);
        append_le(plan.record_table, record.name.size(), 4);
        for (char16_t unit : record.name) {
            append_le(plan.names, unit, 2);
        }
        plan.name_units += record.name.size();
        plan.stream_length = content_offset + record.size;
    }
    plan.record_count = records.size();
    plan.stream_length += record_terminator_size;
    plan.frame_count = (plan.stream_length + indexed_frame_size - 1) / indexed_frame_size;
    plan.contents_size = payload_index_header_size +
                         plan.frame_count * payload_index_frame_entry_size +
                         plan.record_table.size() + plan.names.size();
    if (plan.contents_size > UINT32_MAX || plan.record_count > UINT32_MAX ||
        plan.name_units > UINT32_MAX) {
        error = "too many files or names for the payload's index";
        return false;
    }
    return true;
}

// How the threads are shared out between frames at once and libzstd's workers inside each.
struct FrameThreads {
    int workers = 0;      // the pool's threads
    int zstd_workers = 0; // libzstd's threads inside each frame
    std::size_t slot_count = 0;
};

// Enough frames at once that their jobs keep every thread busy. Without threads the calling
// thread drives one frame at a time, through one of libzstd's workers.
FrameThreads share_threads(const PayloadWriteOptions& options, std::uint64_t frame_count) {
    int threads = options.worker_count;
    if (threads < 0) {
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }
    constexpr int jobs_per_frame = static_cast<int>(indexed_frame_size / indexed_job_size);
    FrameThreads shared;
    shared.workers = static_cast<int>(
        std::min<std::uint64_t>((threads + jobs_per_frame - 1) / jobs_per_frame, frame_count));
    shared.zstd_workers = shared.workers == 0 ? 1 : (threads + shared.workers - 1) / shared.workers;
    // One frame being filled while the others are compressed, and more ahead within the budget.
    shared.slot_count = std::max<std::size_t>(
        shared.workers + 1,
        std::min<std::size_t>(2 * shared.workers,
                              indexed_writer_frame_budget / (2 * std::size_t{indexed_frame_size})));
    return shared;
}

// The frames on their way from the source through the pool into the file, and the frame
// table of those written.
struct FrameWriting {
    std::FILE* file;
    const PayloadWriteOptions& options;
    const IndexPlan& plan;
    RecordStreamSource& source;
    FramePool& pool;
    PayloadWriteResult& result;
    std::string& frame_table;
    std::uint64_t compressed_offset;
    std::uint64_t written = 0;
};

void report_progress(const FrameWriting& writing, std::uint64_t compressed) {
    if (writing.options.progress) {
        writing.options.progress(compressed, writing.plan.stream_length, writing.source.reading());
    }
}

// Waits for the next frame in order, writes it and enters it in the frame table.
bool write_next_frame(FrameWriting& writing) {
    const auto report = [&writing](std::uint64_t compressed) {
        report_progress(writing, compressed);
    };
    FrameJob& job = writing.pool.wait(writing.written, report);
    std::string& error = writing.result.error;
    if (!job.error.empty()) {
        error = job.error;
        return false;
    }
    append_le(writing.frame_table, writing.compressed_offset, 8);
    append_le(writing.frame_table, writing.written * indexed_frame_size, 8);
    append_le(writing.frame_table, job.output_size, 4);
    append_le(writing.frame_table, job.input_size, 4);
    writing.result.frames.push_back({writing.compressed_offset, job.output_size, false});
    writing.compressed_offset += job.output_size;
    ++writing.written;
    if (!write_bytes(writing.file, job.output.data(), job.output_size, error)) {
        return false;
    }
    report_progress(writing, writing.pool.compressed());
    return true;
}

// Fills the slot of frame from the source and hands it to the pool.
bool fill_frame(FrameWriting& writing, std::uint64_t frame, UniqueCCtx& own_context) {
    FrameJob& job = writing.pool.slot(frame);
    job.input_size = static_cast<std::size_t>(std::min<std::uint64_t>(
        indexed_frame_size, writing.plan.stream_length - frame * indexed_frame_size));
    job.input.resize(job.input_size);
    job.error.clear();
    if (!writing.source.fill(job.input.data(), job.input_size, writing.result.error)) {
        return false;
    }
    writing.pool.submit(frame, own_context);
    return true;
}

// Writes the frames of records from frames_start on; frame_table and frames_end learn where
// they lie. The pool's threads have ended when it returns.
bool write_frames(std::FILE* file, const std::vector<PayloadRecord>& records,
                  const PayloadWriteOptions& options, const IndexPlan& plan,
                  std::uint64_t frames_start, std::string& frame_table, std::uint64_t& frames_end,
                  PayloadWriteResult& result) {
    const FrameThreads threads = share_threads(options, plan.frame_count);
    UniqueCCtx own_context;
    if (threads.workers == 0) {
        own_context.reset(ZSTD_createCCtx());
        if (!own_context) {
            result.error = "cannot create the Zstandard compressor";
            return false;
        }
    }
    RecordStreamSource source(records);
    FramePool pool(options, threads.workers, threads.zstd_workers, threads.slot_count);
    FrameWriting writing{file, options, plan, source, pool, result, frame_table, frames_start};
    for (std::uint64_t frame = 0; frame < plan.frame_count; ++frame) {
        if ((frame >= pool.slot_count() && !write_next_frame(writing)) ||
            !fill_frame(writing, frame, own_context)) {
            return false;
        }
    }
    while (writing.written < plan.frame_count) {
        if (!write_next_frame(writing)) {
            return false;
        }
    }
    frames_end = writing.compressed_offset;
    return true;
}

// The index frame: its skippable frame's header, then the contents with their checksum.
std::string index_frame(const IndexPlan& plan, const std::string& frame_table) {
    std::string contents(reinterpret_cast<const char*>(payload_index_tag),
                         sizeof payload_index_tag);
    append_le(contents, payload_index_version, 4);
    append_le(contents, 0, 4); // the checksum, below
    append_le(contents, plan.record_count, 4);
    append_le(contents, plan.frame_count, 4);
    append_le(contents, plan.name_units, 4);
    append_le(contents, plan.stream_length, 8);
    contents += frame_table;
    contents += plan.record_table;
    contents += plan.names;
    const std::uint32_t checksum = crc32_of(contents.data() + 12, contents.size() - 12);
    for (int i = 0; i < 4; ++i) {
        contents[8 + i] = static_cast<char>(checksum >> (8 * i));
    }
    std::string frame;
    append_le(frame, payload_index_magic, 4);
    append_le(frame, contents.size(), 4);
    frame += contents;
    return frame;
}

// Writes the index frame into the place kept for it after the magic.
bool write_index(std::FILE* file, const std::string& frame, std::string& error) {
    if (std::fseek(file, static_cast<long>(payload_magic_size), SEEK_SET) != 0 ||
        !write_bytes(file, frame.data(), frame.size(), error)) {
        if (error.empty()) {
            error = std::string("cannot write the payload: ") + std::strerror(errno);
        }
        return false;
    }
    return true;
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
    IndexPlan plan;
    if (!plan_index(records, plan, error)) {
        return false;
    }
    // The index goes in front of the frames: its place is kept and it is written last.
    const std::uint64_t frames_start = payload_magic_size + 8 + plan.contents_size;
    const std::string placeholder(static_cast<std::size_t>(8 + plan.contents_size), '\0');
    if (!write_bytes(file, payload_magic, payload_magic_size, error) ||
        !write_bytes(file, placeholder.data(), placeholder.size(), error)) {
        return false;
    }
    result.frames.push_back({payload_magic_size, 8 + plan.contents_size, true});
    std::string frame_table;
    std::uint64_t frames_end = 0;
    if (!write_frames(file, records, options, plan, frames_start, frame_table, frames_end,
                      result)) {
        return false;
    }
    const std::string trailer = payload_trailer(frames_end);
    if (!write_bytes(file, trailer.data(), trailer.size(), error) ||
        !write_index(file, index_frame(plan, frame_table), error)) {
        return false;
    }
    result.payload_length = frames_end + payload_trailer_size;
    result.decoded_length = plan.stream_length;
    return true;
}
