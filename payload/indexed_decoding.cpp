#include "payload/indexed_unpack_parts.h"

#include "platform/unique_handle.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader
#include <zstd.h>

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

extern "C" NTSTATUS NTAPI NtWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine,
                                      PVOID apc_context, PIO_STATUS_BLOCK io, PVOID buffer,
                                      ULONG length, PLARGE_INTEGER offset, PULONG key);

namespace indexed_unpack {

namespace {

void fail(IndexedUnpack& job, UnpackFailure failure, DWORD error) {
    UnpackFailure none = UnpackFailure::none;
    if (job.failure.compare_exchange_strong(none, failure)) {
        job.failure_error = error;
    }
}

// The byte at offset of a record's header as the stream must hold it: the name's units, the
// unit 0x0000, the 64-bit size.
unsigned char header_byte(IndexedUnpack& job, const PayloadIndexRecord& record,
                          std::uint64_t offset) {
    const std::uint64_t name_bytes = 2 * std::uint64_t{record.name_units};
    if (offset < name_bytes) {
        const char16_t unit = record_name(job, record)[offset / 2];
        return static_cast<unsigned char>(offset % 2 == 0 ? unit & 0xFF : unit >> 8);
    }
    if (offset < name_bytes + 2) {
        return 0;
    }
    return static_cast<unsigned char>(record.size >> (8 * (offset - name_bytes - 2)));
}

// The piece at its place in the file, by the native call: WriteFile with an OVERLAPPED asks
// for a completion notice, which Wine's server is sent for every write whether or not a
// completion port is bound, one request more per file than the write itself.
bool write_at(HANDLE file, const unsigned char* bytes, std::uint64_t offset, DWORD count,
              DWORD& written, DWORD& error) {
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER place;
    place.QuadPart = static_cast<LONGLONG>(offset);
    const NTSTATUS status = NtWriteFile(file, nullptr, nullptr, nullptr, &io,
                                        const_cast<unsigned char*>(bytes), count, &place, nullptr);
    if (!NT_SUCCESS(status)) {
        error = RtlNtStatusToDosError(status);
        return false;
    }
    written = static_cast<DWORD>(io.Information);
    return true;
}

bool write_piece(IndexedUnpack& job, IndexedFile& file, const unsigned char* bytes,
                 std::uint64_t file_offset, std::uint64_t count) {
    const std::uint64_t total = count;
    while (count > 0) {
        DWORD written = 0;
        DWORD error = 0;
        if (!write_at(file.handle, bytes, file_offset, static_cast<DWORD>(count), written, error) ||
            written == 0) {
            fail(job, UnpackFailure::write, error != 0 ? error : ERROR_WRITE_FAULT);
            return false;
        }
        bytes += written;
        file_offset += written;
        count -= written;
    }
    if (file.remaining.fetch_sub(total) == total) {
        CloseHandle(file.handle);
        file.handle = nullptr;
        note_closed(job, file);
    }
    return true;
}

// The first record whose contents end after offset.
std::uint32_t first_record_after(const PayloadIndex& index, std::uint64_t offset) {
    std::uint32_t low = 0;
    std::uint32_t high = index.record_count;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        const PayloadIndexRecord record = payload_index_record(index, middle);
        if (record.content_offset + record.size <= offset) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// A piece [start, end) of the decoded stream against the records: headers compared with what the
// index says, contents written. False once the thread is to stop.
bool place_frame(IndexedUnpack& job, const PayloadIndex& index, const unsigned char* bytes,
                 std::uint64_t start, std::uint64_t end) {
    std::uint32_t i = first_record_after(index, start);
    std::uint64_t header_start = 0;
    if (i > 0) {
        const PayloadIndexRecord before = payload_index_record(index, i - 1);
        header_start = before.content_offset + before.size;
    }
    for (; i < index.record_count && header_start < end; ++i) {
        const PayloadIndexRecord record = payload_index_record(index, i);
        for (std::uint64_t at = std::max(start, header_start);
             at < std::min(end, record.content_offset); ++at) {
            if (bytes[at - start] != header_byte(job, record, at - header_start)) {
                fail(job, UnpackFailure::decode, 0);
                return false;
            }
        }
        const std::uint64_t content_end = record.content_offset + record.size;
        const std::uint64_t from = std::max(start, record.content_offset);
        const std::uint64_t to = std::min(end, content_end);
        if (from < to) {
            if (should_stop(job) || !wait_until_created(job, job.files[i]) ||
                !write_piece(job, job.files[i], bytes + (from - start),
                             from - record.content_offset, to - from)) {
                return false;
            }
        }
        header_start = content_end;
    }
    // The terminator, the stream's last two bytes.
    for (std::uint64_t at = std::max(start, index.stream_length - 2); at < end; ++at) {
        if (bytes[at - start] != 0) {
            fail(job, UnpackFailure::decode, 0);
            return false;
        }
    }
    return true;
}

// Decodes one frame in one pass, through at most a window of history, and places each piece
// of its output as it comes: the frame's checksum is checked only at its end, after its pieces
// are written, and a mismatch is a decode error like any other. False once the thread is to
// stop.
bool decode_frame(IndexedUnpack& job, const PayloadIndex& index, const PayloadIndexFrame& frame,
                  ZSTD_DCtx* decoder, unsigned char* buffer, std::size_t buffer_size) {
    ZSTD_DCtx_reset(decoder, ZSTD_reset_session_only);
    ZSTD_inBuffer input = {job.payload + frame.compressed_offset, frame.compressed_size, 0};
    std::uint64_t at = frame.decoded_offset;
    const std::uint64_t end = frame.decoded_offset + frame.decoded_size;
    for (;;) {
        if (should_stop(job)) {
            return false;
        }
        ZSTD_outBuffer output = {buffer, buffer_size, 0};
        const std::size_t status = ZSTD_decompressStream(decoder, &output, &input);
        if (ZSTD_isError(status) || output.pos > end - at) {
            fail(job, UnpackFailure::decode, 0);
            return false;
        }
        if (output.pos > 0 && !place_frame(job, index, buffer, at, at + output.pos)) {
            return false;
        }
        at += output.pos;
        if (status == 0) {
            break;
        }
        // Room for output left and no input: the frame is cut short.
        if (output.pos < output.size && input.pos == input.size) {
            fail(job, UnpackFailure::decode, 0);
            return false;
        }
    }
    if (at != end || input.pos != input.size) {
        fail(job, UnpackFailure::decode, 0);
        return false;
    }
    return true;
}

} // namespace

// A file that cannot be made ends the unpacking too, with its own report.
bool should_stop(IndexedUnpack& job) {
    return job.failure.load() != UnpackFailure::none || job.target->stop->requested.load() ||
           job.creation.first_failed.load() < job.index->record_count;
}

DWORD WINAPI decode_frames(void* parameter) {
    IndexedUnpack& job = *static_cast<IndexedUnpack*>(parameter);
    const PayloadIndex& index = *job.index;
    const std::size_t buffer_size = std::min<std::size_t>(index.largest_frame, indexed_piece_size);
    UniqueMalloc<unsigned char> buffer(static_cast<unsigned char*>(std::malloc(buffer_size)));
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    if (!buffer || decoder == nullptr) {
        ZSTD_freeDCtx(decoder);
        fail(job, UnpackFailure::memory, 0);
        return 0;
    }
    // A frame that asks for a larger window is refused as damaged.
    ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, payload_index_window_log);
    while (!should_stop(job)) {
        const std::uint32_t f = job.next_frame.fetch_add(1);
        if (f >= index.frame_count || !decode_frame(job, index, payload_index_frame(index, f),
                                                    decoder, buffer.get(), buffer_size)) {
            break;
        }
    }
    ZSTD_freeDCtx(decoder);
    return 0;
}

// The largest window among the frames, from their headers; a frame whose header cannot be read
// counts with the largest window allowed, and fails when it is decoded.
std::uint64_t largest_window(IndexedUnpack& job, const PayloadIndex& index) {
    std::uint64_t largest = 0;
    for (std::uint32_t f = 0; f < index.frame_count; ++f) {
        const PayloadIndexFrame frame = payload_index_frame(index, f);
        ZSTD_frameHeader header;
        std::uint64_t window = std::uint64_t{1} << payload_index_window_log;
        if (ZSTD_getFrameHeader(&header, job.payload + frame.compressed_offset,
                                frame.compressed_size) == 0 &&
            header.windowSize < window) {
            window = header.windowSize;
        }
        largest = std::max(largest, window);
    }
    return largest;
}

} // namespace indexed_unpack
