#pragma once
// Reading back what a payload carries, for `list` and `verify` (a built launcher executable's
// is found by tool/pe/payload_section.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct ListedRecord {
    std::string name;     // UTF-8, backslashes between components
    std::u16string units; // the name as the payload holds it
    std::uint64_t size = 0;
    // Where the record lies in the decoded stream, header included.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // The first bytes of the contents, as many as the reader's keep asked for.
    std::string contents;
};

// How many bytes of a record's contents the reader keeps, by the record's name.
using RecordKeep = std::function<std::uint64_t(const std::u16string& name)>;

// What the decoding vouches for: the Zstandard frames that hold the record stream (skippable
// frames not counted) and how many of them ended with a content checksum that matched.
struct PayloadCheck {
    std::size_t frames = 0;
    std::size_t checked_frames = 0;
};

// Decodes a payload as the launcher does, up to the record stream's terminator and then to the
// end of the frame that holds it, and collects its records in order. False with a message when
// the magic is wrong, the stream is damaged or ends early (the message says which file the
// damage falls into, and records then holds those read before), a name is one that the
// launcher refuses or two name one file (common/payload_names.h), or an index disagrees.
// check, when given, learns how many frames were checked; keep, when given, says how much of
// each record's contents to keep in its contents.
bool read_payload_records(std::string_view payload, std::vector<ListedRecord>& records,
                          std::string& error, PayloadCheck* check = nullptr,
                          const RecordKeep* keep = nullptr);

// What takes the records of a payload: begin at each record's start, then contents with its
// contents in pieces (none for an empty record); false from either stops the reading.
struct ListedRecordSink {
    std::function<bool(const ListedRecord& record)> begin;
    std::function<bool(std::string_view piece)> contents;
};

// Decodes a payload that read_payload_records has accepted and hands every record to sink, in
// order. False with a message when sink stops or the payload fails after all.
bool stream_payload_records(std::string_view payload, const ListedRecordSink& sink,
                            std::string& error);
