/*
 * Produces the record stream on demand: fill() can stop after any number of bytes, even inside a
 * header, and the next call resumes there. Bytes waiting in pending_ (a header or the terminator)
 * go out first, then the content_left_ bytes of the current record; when both are used up,
 * next_record() queues the next piece. current_ points into the caller's vector, which must stay
 * alive and unchanged meanwhile.
 */
#include "tool/payload/record_stream_source.h"

#include "tool/payload/record_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

bool RecordStreamSource::fill(unsigned char* out, std::size_t count, std::string& error) {
    while (count > 0) {
        // For a record with a one-unit name the header has 12 bytes: a first fill() of 10 leaves
        // pending_at_ at 10, and the next one starts with the remaining 2.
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
            // Checked together with the last byte, so a file that grew fails the fill() that
            // completes it, and file_ is closed before another is opened.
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

bool RecordStreamSource::next_record(std::string& error) {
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
    // fill() calls end_contents() only after taking contents, so a file of size 0 has to be opened
    // and checked here.
    if (current_->source.empty() || current_->size == 0) {
        return current_->source.empty() || (open_source(error) && end_contents(error));
    }
    return open_source(error);
}

bool RecordStreamSource::open_source(std::string& error) {
    file_.reset(open_file(current_->source, "rb"));
    if (!file_) {
        error = "cannot open '" + current_->source.string() + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

bool RecordStreamSource::take_contents(unsigned char* out, std::size_t n, std::string& error) {
    if (current_->source.empty()) {
        // n is bounded by content_left_, which starts as the record's size, so contents must hold
        // at least that many bytes.
        std::memcpy(out, current_->contents.data() + memory_at_, n);
        memory_at_ += n;
        return true;
    }
    if (std::fread(out, 1, n, file_.get()) != n) {
        error = "'" + current_->source.string() + "' " +
                (std::ferror(file_.get()) ? std::string("cannot be read: ") + std::strerror(errno)
                                          : std::string("became shorter while being packed"));
        return false;
    }
    return true;
}

bool RecordStreamSource::end_contents(std::string& error) {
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
