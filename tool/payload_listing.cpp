/*
 * Lists the records of a payload without unpacking it. find_payload_in_executable() cuts the
 * payload out of a launcher image as a view, so the image must outlive it; read_payload_records()
 * checks the magic and then walks the decoded stream, name, size and contents in turn, until it
 * meets an empty name. StreamReader hides the frames and the decoder's buffer sizes from that
 * walk: take() hands out exact amounts and calls refill() whenever its decoded bytes run out.
 */
#include "tool/payload_listing.h"

#include "common/image_sections.h"
#include "common/payload_format.h"
#include "tool/little_endian.h"
#include "tool/pe_image.h"
#include "tool/text_conversion.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_DCtx_setMaxWindowSize
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Far beyond what the launcher accepts (record_name_max_units), so that a damaged payload cannot
// make the listing collect a name without end.
constexpr std::size_t max_listed_name_units = 32767;

struct DCtxFreer {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The decoded record stream, taken in exact amounts; contents are skipped without being kept.
class StreamReader {
  public:
    // input_ points into compressed, which must outlive the reader. The limit makes libzstd refuse
    // a frame that asks for a window above payload_max_window, so a damaged header cannot decide
    // the memory.
    explicit StreamReader(std::string_view compressed)
        : context_(ZSTD_createDCtx()), input_{compressed.data(), compressed.size(), 0} {
        ZSTD_DCtx_setMaxWindowSize(context_.get(), payload_max_window);
    }

    // Copies (or, with destination null, skips) count decoded bytes.
    bool take(void* destination, std::uint64_t count, std::string& error) {
        auto* out = static_cast<char*>(destination);
        while (count > 0) {
            if (position_ == window_.size()) {
                if (!refill(error)) {
                    return false;
                }
                continue;
            }
            // With 100 decoded bytes left and a count of 250, this round takes 100, the next
            // refills, and the rest follows from the new window.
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

  private:
    // Replaces window_, so it may be called only when that is used up. A call can yield nothing
    // while libzstd takes in headers or skippable frames, hence the loop. The end of a frame needs
    // no step of its own: the following call begins the next one.
    bool refill(std::string& error) {
        if (!context_) {
            error = "out of memory";
            return false;
        }
        buffer_.resize(ZSTD_DStreamOutSize());
        for (;;) {
            ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
            const std::size_t status = ZSTD_decompressStream(context_.get(), &output, &input_);
            if (ZSTD_isError(status)) {
                error = std::string("the compressed stream is damaged (") +
                        ZSTD_getErrorName(status) + ")";
                return false;
            }
            if (output.pos > 0) {
                window_.assign(buffer_.data(), output.pos);
                position_ = 0;
                last_call_filled_ = output.pos == output.size;
                return true;
            }
            // Used-up input alone is not the end: after a call that filled the whole buffer,
            // libzstd may still hold decoded bytes, so it is called again before the stream counts
            // as cut short.
            if (input_.pos == input_.size && !last_call_filled_) {
                error = "the payload ends inside a record";
                return false;
            }
            last_call_filled_ = false;
        }
    }

    std::unique_ptr<ZSTD_DCtx, DCtxFreer> context_;
    ZSTD_inBuffer input_;
    std::string buffer_;
    std::string window_;
    std::size_t position_ = 0;
    bool last_call_filled_ = false;
};

} // namespace

bool find_payload_in_executable(std::string_view image, std::string_view& payload,
                                std::string& error) {
    std::string_view section;
    if (!find_pe_section(image, payload_section_name, section, error)) {
        // A prefix test: only the message for an absent section is reworded, and other failures
        // keep theirs.
        if (error.rfind("no section", 0) == 0) {
            error = "a Windows executable without a payload";
        }
        return false;
    }
    const std::string_view tag(payload_section_tag, sizeof payload_section_tag);
    const std::size_t header_size = sizeof(ImageSectionHeader);
    // The size test comes first, so that the subtraction cannot wrap. The length is compared with
    // what follows the header instead of being added to it, since a damaged length near 2^64 would
    // wrap to a small sum.
    if (section.size() < header_size || section.substr(0, tag.size()) != tag ||
        read_le(section, tag.size(), 8) > section.size() - header_size) {
        error = "the payload section is damaged";
        return false;
    }
    payload =
        section.substr(header_size, static_cast<std::size_t>(read_le(section, tag.size(), 8)));
    return true;
}

bool read_payload_records(std::string_view payload, std::vector<ListedRecord>& records,
                          std::string& error) {
    const std::string_view magic(reinterpret_cast<const char*>(payload_magic), payload_magic_size);
    // Must precede the substr() that skips the magic, which throws for a payload shorter than
    // that; here a short payload merely compares unequal.
    if (payload.substr(0, payload_magic_size) != magic) {
        error = "the payload does not begin with the magic ZEQ";
        return false;
    }
    StreamReader reader(payload.substr(payload_magic_size));
    for (;;) {
        std::u16string name;
        for (;;) {
            unsigned char unit[2];
            if (!reader.take(unit, 2, error)) {
                return false;
            }
            // The low byte comes first: 0x41 0x00 gives the unit 0x0041.
            const char16_t value = static_cast<char16_t>(unit[0] | (unit[1] << 8));
            if (value == 0) {
                break;
            }
            // Tested before the unit is added, so a name of exactly 32767 units still passes.
            if (name.size() == max_listed_name_units) {
                error =
                    "a record name longer than " + std::to_string(max_listed_name_units) + " units";
                return false;
            }
            name.push_back(value);
        }
        // A zero unit where a name would begin is the terminator. Returning here leaves whatever
        // follows it unread.
        if (name.empty()) {
            return true;
        }
        unsigned char size_bytes[8];
        if (!reader.take(size_bytes, 8, error)) {
            return false;
        }
        const std::uint64_t size =
            read_le(std::string_view(reinterpret_cast<const char*>(size_bytes), 8), 0, 8);
        // Added before its contents are skipped, so a stream that breaks off inside them still
        // lists this record.
        records.push_back({utf16_to_utf8(name), size});
        // The contents are decoded although nobody keeps them, because the next header can only be
        // reached through them.
        if (!reader.take(nullptr, size, error)) {
            return false;
        }
    }
}
