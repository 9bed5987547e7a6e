#pragma once
// The record stream handed front to back to what compresses it.

#include "tool/payload/payload_record.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class RecordSink {
  public:
    virtual ~RecordSink() = default;
    // The next bytes of the stream; false when they cannot be taken, with the sink's own message.
    virtual bool put(const void* data, std::size_t size) = 0;
    // The record whose bytes follow, for progress; empty once all files are read.
    virtual void reading(std::u16string_view name) = 0;
};

// Puts every record's header and contents, then the terminator, into sink. File contents are
// read in chunks, so the size of an application does not decide the memory. False when the sink
// fails, or with a message in error when a file cannot be read or has changed its size.
bool put_record_stream(RecordSink& sink, const std::vector<PayloadRecord>& records,
                       std::string& error);
