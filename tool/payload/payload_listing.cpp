#include "tool/payload/payload_listing.h"

#include "common/payload_format.h"
#include "common/payload_index.h"
#include "common/little_endian.h"
#include "tool/payload/windows_names.h"
#include "tool/text_conversion.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_DCtx_setMaxWindowSize, ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// Far beyond what the launcher accepts (record_name_max_units), so that a damaged payload cannot
// make the listing collect a name without end.
constexpr std::size_t max_listed_name_units = 32767;

struct DCtxFreer {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

enum class StreamFailure {
    none,
    damaged,  // the decoder refused the stream
    checksum, // a frame's content checksum does not match its decoded bytes
    ended,    // no input is left while bytes are still wanted
};

// A frame that holds records, by the decoded bytes it produced.
struct DecodedFrame {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool checksum = false;
    bool ended = false;
};

// The decoded record stream, taken in exact amounts; contents are skipped without being kept.
// Decode calls go as the launcher's reader makes them, one window of decoded bytes at a time,
// unless fine_from is given: from that input offset on the decoder gets one input byte a call.
// A call that fails delivers nothing, and it fails on a block ahead of the bytes it would have
// delivered; fed a byte at a time the decoder delivers everything before the block that fails.
class StreamReader {
  public:
    explicit StreamReader(std::string_view compressed,
                          std::size_t fine_from = std::string_view::npos)
        : context_(ZSTD_createDCtx()), input_{compressed.data(), compressed.size(), 0},
          input_size_(compressed.size()), fine_from_(fine_from) {
        if (context_) {
            ZSTD_DCtx_setMaxWindowSize(context_.get(), payload_max_window);
        }
        buffer_.resize(ZSTD_DStreamOutSize());
    }

    // Copies (or, with destination null, skips) count decoded bytes.
    bool take(void* destination, std::uint64_t count) {
        auto* out = static_cast<char*>(destination);
        while (count > 0) {
            if (position_ == window_.size()) {
                if (!refill()) {
                    return false;
                }
                continue;
            }
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(count, window_.size() - position_));
            if (out != nullptr) {
                std::memcpy(out, window_.data() + position_, n);
                out += n;
            }
            position_ += n;
            count -= n;
        }
        return true;
    }

    // After the terminator, as the launcher's parent does: decodes the rest of the frame that
    // holds it, whose checksum covers the records before the terminator as well. The frames
    // that the build tool writes end with the terminator.
    bool finish_frame() {
        while (in_frame_) {
            if (!input_left()) {
                failure_ = StreamFailure::ended;
                return false;
            }
            if (!decode()) {
                return false;
            }
        }
        return true;
    }

    // The decoded offset of the next byte that take() delivers.
    std::uint64_t offset() const { return decoded_ - (window_.size() - position_); }
    StreamFailure failure() const { return failure_; }
    const std::string& detail() const { return detail_; }
    const std::vector<DecodedFrame>& frames() const { return frames_; }
    // The input offset at which the last decode call began.
    std::size_t call_input() const { return call_input_; }

  private:
    bool input_left() const { return input_.pos < input_size_ || last_call_filled_; }

    bool refill() {
        for (;;) {
            if (!input_left()) {
                failure_ = StreamFailure::ended;
                return false;
            }
            if (!decode()) {
                return false;
            }
            if (produced_ > 0) {
                window_.assign(buffer_.data(), produced_);
                position_ = 0;
                return true;
            }
        }
    }

    // One decode call into buffer_.
    bool decode() {
        if (!context_) {
            failure_ = StreamFailure::damaged;
            detail_ = "out of memory";
            return false;
        }
        if (!in_frame_) {
            begin_frame();
        }
        call_input_ = input_.pos;
        input_.size = input_.pos < fine_from_ ? std::min(input_size_, fine_from_)
                                              : std::min(input_size_, input_.pos + 1);
        ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
        const std::size_t status = ZSTD_decompressStream(context_.get(), &output, &input_);
        if (ZSTD_isError(status)) {
            failure_ = ZSTD_getErrorCode(status) == ZSTD_error_checksum_wrong
                           ? StreamFailure::checksum
                           : StreamFailure::damaged;
            detail_ = ZSTD_getErrorName(status);
            return false;
        }
        produced_ = output.pos;
        decoded_ += output.pos;
        last_call_filled_ = output.pos == output.size;
        if (data_frame_) {
            frames_.back().end = decoded_;
        }
        if (status == 0) { // the frame has ended and all of it has been delivered
            if (data_frame_) {
                frames_.back().ended = true;
            }
            in_frame_ = false;
            data_frame_ = false;
        }
        return true;
    }

    void begin_frame() {
        in_frame_ = true;
        ZSTD_frameHeader header;
        const char* at = static_cast<const char*>(input_.src) + input_.pos;
        // A header that does not parse is left to the decoder to refuse.
        data_frame_ = ZSTD_getFrameHeader(&header, at, input_size_ - input_.pos) == 0 &&
                      header.frameType == ZSTD_frame;
        if (data_frame_) {
            frames_.push_back({decoded_, decoded_, header.checksumFlag != 0, false});
        }
    }

    std::unique_ptr<ZSTD_DCtx, DCtxFreer> context_;
    ZSTD_inBuffer input_;
    std::size_t input_size_;
    std::size_t fine_from_;
    std::size_t call_input_ = 0;
    std::string buffer_;
    std::string window_;
    std::size_t position_ = 0;
    std::size_t produced_ = 0;
    std::uint64_t decoded_ = 0;
    bool last_call_filled_ = false;
    bool in_frame_ = false;
    bool data_frame_ = false;
    std::vector<DecodedFrame> frames_;
    StreamFailure failure_ = StreamFailure::none;
    std::string detail_;
};

// Record and its contents from reader to sink. False when the stream fails or, with a message
// in error, when sink stops.
bool stream_contents(StreamReader& reader, const ListedRecord& record, const ListedRecordSink& sink,
                     std::string& error) {
    constexpr std::uint64_t piece_size = 1 << 16;
    error = "the writing of " + record.name + " stopped";
    if (!sink.begin(record)) {
        return false;
    }
    std::string piece;
    for (std::uint64_t left = record.size; left > 0; left -= piece.size()) {
        piece.resize(static_cast<std::size_t>(std::min(left, piece_size)));
        if (!reader.take(piece.data(), piece.size())) {
            error.clear();
            return false;
        }
        if (!sink.contents(piece)) {
            return false;
        }
    }
    error.clear();
    return true;
}

std::string in_quotes(const std::string& name) {
    return "'" + name + "'";
}

// Reads the records up to the terminator and the rest of its frame. On failure place says
// where the reading stood ("inside 'x'", "in the record header after 'x'", ...); error is set
// only for a failure of the records themselves rather than of the stream.
bool read_records(StreamReader& reader, std::vector<ListedRecord>& records, std::string& place,
                  std::string& error, const RecordKeep* keep,
                  const ListedRecordSink* sink = nullptr) {
    for (;;) {
        ListedRecord record;
        record.start = reader.offset();
        place = records.empty() ? "in the first record header"
                                : "in the record header after " + in_quotes(records.back().name);
        std::u16string name;
        for (;;) {
            unsigned char unit[2];
            if (!reader.take(unit, 2)) {
                return false;
            }
            const char16_t value = static_cast<char16_t>(read_le(unit, 2));
            if (value == 0) {
                break;
            }
            if (name.size() == max_listed_name_units) {
                error = "a record name longer than " + std::to_string(max_listed_name_units) +
                        " units " + place;
                return false;
            }
            name.push_back(value);
        }
        if (name.empty()) {
            place = "after the terminator, inside its frame";
            return reader.finish_frame();
        }
        record.name = utf16_to_utf8(name);
        record.units = std::move(name);
        place = "in the record header of " + in_quotes(record.name);
        unsigned char size_bytes[8];
        if (!reader.take(size_bytes, 8)) {
            return false;
        }
        record.size = read_le(size_bytes, 8);
        record.end = reader.offset() + record.size;
        const std::uint64_t kept =
            keep == nullptr ? 0 : std::min<std::uint64_t>((*keep)(record.units), record.size);
        records.push_back(record);
        place = "inside " + in_quotes(record.name);
        std::string& contents = records.back().contents;
        contents.resize(static_cast<std::size_t>(kept));
        if (sink != nullptr) {
            if (!stream_contents(reader, records.back(), *sink, error)) {
                return false;
            }
            continue;
        }
        if (!reader.take(contents.data(), kept) || !reader.take(nullptr, record.size - kept)) {
            return false;
        }
    }
}

// A checksum covers a whole frame: a mismatch shows only that the damage lies somewhere in the
// frame's records.
std::string checksum_mismatch(const DecodedFrame& frame, const std::vector<ListedRecord>& records) {
    std::vector<const ListedRecord*> covered;
    for (const ListedRecord& record : records) {
        if (record.start < frame.end && record.end > frame.start) {
            covered.push_back(&record);
        }
    }
    std::string message = "the content checksum of a frame does not match: the damage lies ";
    if (covered.empty()) {
        return message + "in record headers only";
    }
    if (covered.size() == 1) {
        return message + "inside " + in_quotes(covered[0]->name);
    }
    return message + "in one of the " + std::to_string(covered.size()) + " files from " +
           in_quotes(covered.front()->name) + " to " + in_quotes(covered.back()->name) +
           ", which it covers together";
}

// The names against the launcher's rule: each by itself, then all of them for two that would
// name one file. Empty when every name passes, else which record fails and why.
std::string refused_name(const std::vector<ListedRecord>& records) {
    const std::string refused = " has a name that the launcher refuses: ";
    std::vector<std::u16string> names;
    names.reserve(records.size());
    for (const ListedRecord& record : records) {
        const std::string fault = payload_name_fault(record.units);
        if (!fault.empty()) {
            return "the record " + quoted_name(record.units) + refused + fault;
        }
        names.push_back(record.units);
    }
    std::size_t named = 0;
    const std::string clash = payload_name_clash(names, named);
    if (!clash.empty()) {
        return "the record " + quoted_name(names[named]) + refused + clash;
    }
    return "";
}

// The index, when the payload has one, against what decoding the stream found: the same
// records with the same names, sizes and places, and frames that lie where it says and decode
// to the sizes it gives. Empty when they agree, else what disagrees.
std::string index_disagreement(std::string_view payload, const std::vector<ListedRecord>& records,
                               const std::vector<DecodedFrame>& frames) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
    PayloadIndex index;
    switch (find_payload_index(bytes, payload.size(), index)) {
    case PayloadIndexStatus::absent:
        return "";
    case PayloadIndexStatus::damaged:
        return "the index is damaged: its checksum, version or layout is wrong, or it names a "
               "file the launcher would refuse";
    case PayloadIndexStatus::valid:
        break;
    }
    if (index.record_count != records.size()) {
        return "the index lists " + std::to_string(index.record_count) + " files, the stream " +
               std::to_string(records.size());
    }
    for (std::uint32_t i = 0; i < index.record_count; ++i) {
        const PayloadIndexRecord entry = payload_index_record(index, i);
        std::u16string name;
        for (std::uint32_t unit = 0; unit < entry.name_units; ++unit) {
            name.push_back(payload_index_name_unit(index, entry.name_offset + unit));
        }
        const ListedRecord& record = records[i];
        if (name != record.units || entry.size != record.size ||
            entry.content_offset != record.end - record.size) {
            return "the index disagrees with the stream about " + in_quotes(record.name);
        }
    }
    if (index.frame_count != frames.size()) {
        return "the index lists " + std::to_string(index.frame_count) + " frames, the stream " +
               std::to_string(frames.size());
    }
    for (std::uint32_t i = 0; i < index.frame_count; ++i) {
        const PayloadIndexFrame entry = payload_index_frame(index, i);
        const std::size_t size = ZSTD_findFrameCompressedSize(
            bytes + entry.compressed_offset, payload.size() - entry.compressed_offset);
        if (entry.decoded_offset != frames[i].start ||
            entry.decoded_offset + entry.decoded_size != frames[i].end || ZSTD_isError(size) ||
            size != entry.compressed_size) {
            return "the index disagrees with the stream about frame " + std::to_string(i + 1);
        }
        // The launcher decodes each frame through at most this window and refuses one that
        // asks for more.
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, bytes + entry.compressed_offset,
                                payload.size() - entry.compressed_offset) != 0 ||
            header.windowSize > std::uint64_t{1} << payload_index_window_log) {
            return "frame " + std::to_string(i + 1) + " asks for a window larger than the " +
                   std::to_string((1 << payload_index_window_log) >> 20) +
                   " MiB that the launcher gives an indexed frame";
        }
    }
    return "";
}

} // namespace

bool read_payload_records(std::string_view payload, std::vector<ListedRecord>& records,
                          std::string& error, PayloadCheck* check, const RecordKeep* keep) {
    const std::string_view magic(reinterpret_cast<const char*>(payload_magic), payload_magic_size);
    if (payload.substr(0, payload_magic_size) != magic) {
        error = "the payload does not begin with the magic ZEQ";
        return false;
    }
    const std::string_view compressed = payload.substr(payload_magic_size);
    std::optional<StreamReader> reader(std::in_place, compressed);
    std::string place;
    const bool complete = read_records(*reader, records, place, error, keep);
    StreamFailure failure = reader->failure();
    std::string detail = reader->detail();
    if (!complete && error.empty() &&
        (failure == StreamFailure::damaged || failure == StreamFailure::checksum)) {
        // Decoded again, a byte at a time from the call that failed, to find where it fails.
        const std::size_t failed_call = reader->call_input();
        records.clear();
        reader.emplace(compressed, failed_call);
        read_records(*reader, records, place, error, keep);
        if (reader->failure() != StreamFailure::none) {
            failure = reader->failure();
            detail = reader->detail();
        }
    }
    if (check != nullptr) {
        check->frames = reader->frames().size();
        check->checked_frames = 0;
        for (const DecodedFrame& frame : reader->frames()) {
            check->checked_frames += frame.ended && frame.checksum ? 1 : 0;
        }
    }
    if (complete) {
        error = refused_name(records);
        if (error.empty()) {
            error = index_disagreement(payload, records, reader->frames());
        }
        return error.empty();
    }
    if (!error.empty()) {
        return false;
    }
    if (failure == StreamFailure::checksum && !reader->frames().empty()) {
        error = checksum_mismatch(reader->frames().back(), records);
    } else if (failure == StreamFailure::ended) {
        error = "the payload ends " + place;
    } else {
        error = "the compressed stream is damaged " + place + " (" + detail + ")";
    }
    return false;
}

bool stream_payload_records(std::string_view payload, const ListedRecordSink& sink,
                            std::string& error) {
    const std::string_view magic(reinterpret_cast<const char*>(payload_magic), payload_magic_size);
    if (payload.substr(0, payload_magic_size) != magic) {
        error = "the payload does not begin with the magic ZEQ";
        return false;
    }
    StreamReader reader(payload.substr(payload_magic_size));
    std::vector<ListedRecord> records;
    std::string place;
    if (!read_records(reader, records, place, error, nullptr, &sink)) {
        error = error.empty() ? "the payload fails " + place : error;
        return false;
    }
    return true;
}
