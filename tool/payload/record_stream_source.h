#pragma once
// The decoded record stream of the indexed form, produced front to back from the records'
// headers, their in-memory contents and their files, in the exact amounts that its frames take.

#include "tool/c_file.h"
#include "tool/payload/payload_record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class RecordStreamSource {
  public:
    explicit RecordStreamSource(const std::vector<PayloadRecord>& records) : records_(records) {}

    // The next count bytes of the stream into out. False with a message when a file cannot be
    // read or changed its size while being packed.
    bool fill(unsigned char* out, std::size_t count, std::string& error);

    // The record whose bytes are being read; empty before the first and after the last.
    std::u16string_view reading() const {
        return current_ != nullptr && !terminated_ ? std::u16string_view(current_->name)
                                                   : std::u16string_view();
    }

  private:
    bool next_record(std::string& error);
    bool open_source(std::string& error);
    bool take_contents(unsigned char* out, std::size_t n, std::string& error);
    bool end_contents(std::string& error);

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
