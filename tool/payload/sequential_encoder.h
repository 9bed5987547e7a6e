#pragma once
// The sequential form of the payload: the magic, then the record stream compressed by the
// streaming compressor into frames with a 2^27-byte window and neither content size nor
// dictionary identifier (frame header descriptor 0x04 with the content checksum, 0x00
// without; window descriptor 0x88), then the trailer. One frame unless the caller ends one and
// begins the next.

#include "tool/payload/payload_writer.h"
#include "tool/payload/record_sink.h"

#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class SequentialEncoder : public RecordSink {
  public:
    // total: the decoded bytes that will be put, for progress. Failures leave their message in
    // result.error.
    SequentialEncoder(const PayloadWriteOptions& options, std::uint64_t total, std::FILE* file,
                      PayloadWriteResult& result);

    // Sets the compressor up and writes the magic.
    bool start();
    // Compresses into the current frame, beginning one when none is open.
    bool put(const void* data, std::size_t size) override;
    void reading(std::u16string_view name) override { reading_ = name; }
    // Ends the current frame, if one is open; the next put() begins a new one.
    bool end_frame();
    // Bytes written as they are, between frames.
    bool write_raw(const void* data, std::size_t size);
    // Ends the current frame and writes trailer; the result then has the payload's lengths.
    bool finish(std::string_view trailer);
    // The payload bytes written so far, the magic included.
    std::uint64_t written() const { return written_; }

  private:
    struct CCtxFreer {
        void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
    };

    bool fail(std::string message);
    bool set(ZSTD_cParameter parameter, int value);
    bool compress(const unsigned char* data, std::size_t size);
    std::size_t step(ZSTD_inBuffer& input, ZSTD_EndDirective directive);
    void report(std::size_t in_call);

    static constexpr std::size_t error_ = static_cast<std::size_t>(-1);

    const PayloadWriteOptions& options_;
    std::FILE* file_;
    PayloadWriteResult& result_;
    std::uint64_t total_;
    std::unique_ptr<ZSTD_CCtx, CCtxFreer> context_;
    std::vector<unsigned char> out_;
    std::uint64_t offset_ = 0;
    std::uint64_t written_ = 0;
    bool frame_open_ = false;
    std::uint64_t frame_start_ = 0;
    std::uint64_t frame_decoded_start_ = 0;
    std::u16string_view reading_;
};
