/*
 * Writes a payload whose frame layout, length or trailer a test has changed, or hands the records
 * to the indexed writer when the options ask for none of that. In the sequential form the record
 * stream passes through a sink that cuts it at the wanted offsets and drops what lies past the
 * limit; the encoder behind it takes the pieces. Both work on one shared result. The sink has to
 * start before bytes are put, and the last frame must end before the trailer is made.
 */
#include "tests/tool/payload/payload_test_forms.h"

#include "tool/payload/indexed_payload_writer.h"
#include "tool/payload/record_stream.h"
#include "tool/payload/sequential_encoder.h"

#include <algorithm>
#include <string>

namespace {

constexpr std::uint32_t skippable_magic = 0x184D2A5E;
constexpr char skippable_contents[] = "skipped";

// A point of the decoded stream where the frame layout changes.
struct FrameBreak {
    std::uint64_t offset;
    bool skippable; // otherwise a plain split
};

// Lays the stream out in the forms asked for as it passes on to the encoder: frames ended and
// skippable frames put in at the given offsets, and nothing past limit.
class FormingSink : public RecordSink {
  public:
    FormingSink(const PayloadTestWriteOptions& options, std::uint64_t limit,
                SequentialEncoder& encoder, PayloadWriteResult& result)
        : encoder_(encoder), result_(result), limit_(limit) {
        // Splits go in before skippable frames and the sort is stable, so at a shared offset the
        // plain split is handled first.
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
        // put() counts on this check: it measures up to the next break without looking at limit_
        // again.
        for (const FrameBreak& point : breaks_) {
            if (point.offset > limit_) {
                result_.error = "frame break at decoded offset " + std::to_string(point.offset) +
                                " lies past the stream's end (" + std::to_string(limit_) + ")";
                return false;
            }
        }
        // Breaks at offset 0 are taken here, after the encoder's start, because put() looks for
        // breaks only after it has passed bytes on.
        return encoder_.start() && take_breaks();
    }

    bool put(const void* data, std::size_t size) override {
        const auto* bytes = static_cast<const unsigned char*>(data);
        // Bytes past limit_ are dropped and still count as success, so a truncated stream is not
        // an error to the caller.
        while (size > 0 && offset_ < limit_) {
            std::uint64_t room = limit_ - offset_;
            if (next_break_ < breaks_.size()) {
                // Breaks at offset_ are already taken, so the next one lies ahead, room is above
                // zero and each round moves forward.
                room = breaks_[next_break_].offset - offset_;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
            if (!encoder_.put(bytes, n)) {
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

    void reading(std::u16string_view name) override { encoder_.reading(name); }

  private:
    // Handles every break at the current offset, in the order given.
    bool take_breaks() {
        while (next_break_ < breaks_.size() && breaks_[next_break_].offset == offset_) {
            const FrameBreak point = breaks_[next_break_++];
            if (!encoder_.end_frame()) {
                return false;
            }
            if (point.skippable) {
                std::string frame;
                append_le(frame, skippable_magic, 4);
                // sizeof counts the closing NUL; without it the length is 7 and the frame takes 4
                // + 4 + 7 = 15 bytes.
                append_le(frame, sizeof(skippable_contents) - 1, 4);
                frame.append(skippable_contents, sizeof(skippable_contents) - 1);
                // Recorded before the write, while written() is still the place where the frame
                // will start.
                result_.frames.push_back({encoder_.written(), frame.size(), true});
                if (!encoder_.write_raw(frame.data(), frame.size())) {
                    return false;
                }
            }
        }
        return true;
    }

    SequentialEncoder& encoder_;
    PayloadWriteResult& result_;
    std::uint64_t limit_;
    std::vector<FrameBreak> breaks_;
    std::size_t next_break_ = 0;
    std::uint64_t offset_ = 0;
};

// The test forms shape frames and trailer of the sequential form only.
bool indexed_form(const std::vector<PayloadRecord>& records,
                  const PayloadTestWriteOptions& options) {
    return !options.single_frame && options.frame_splits.empty() &&
           options.skippable_frames.empty() && options.trailer == PayloadTrailer::standard &&
           options.bytes_after_terminator.empty() && options.truncate_decoded == 0 &&
           (options.any_names || !names_collide_without_case(records));
}

bool write_sequential(std::FILE* file, const std::vector<PayloadRecord>& records,
                      const PayloadTestWriteOptions& options, std::uint64_t total,
                      PayloadWriteResult& result) {
    SequentialEncoder encoder(options, total, file, result);
    FormingSink sink(options, total, encoder, result);
    // The extra bytes go through the sink as well, so that breaks and the limit apply to them.
    if (!sink.start() || !put_record_stream(sink, records, result.error) ||
        !sink.put(options.bytes_after_terminator.data(), options.bytes_after_terminator.size()) ||
        !encoder.end_frame()) {
        return false;
    }
    std::string trailer;
    if (options.trailer == PayloadTrailer::standard) {
        trailer = payload_trailer(encoder.written());
    } else if (options.trailer == PayloadTrailer::custom) {
        trailer = options.custom_trailer;
    }
    return encoder.finish(trailer);
}

} // namespace

PayloadWriteResult write_payload(const std::filesystem::path& output,
                                 const std::vector<PayloadRecord>& records,
                                 const PayloadTestWriteOptions& options) {
    PayloadWriteResult refused;
    if (!options.any_names && !check_payload_records(records, refused.error)) {
        return refused;
    }
    const std::uint64_t full =
        record_stream_length(records) + options.bytes_after_terminator.size();
    // The min keeps the unsigned difference from wrapping when more is cut than there is. With
    // 73090 bytes of records, 5 extra bytes and 3 cut off, total is 73092 and the first two extra
    // bytes stay.
    const std::uint64_t total = full - std::min(full, options.truncate_decoded);
    return write_payload_file(output, total, options.progress,
                              [&](std::FILE* file, PayloadWriteResult& result) {
                                  // Here total equals the full length, since the indexed form is
                                  // taken only without truncation or extra bytes.
                                  if (indexed_form(records, options)) {
                                      return write_indexed_payload(file, records, options, result);
                                  }
                                  return write_sequential(file, records, options, total, result);
                              });
}
