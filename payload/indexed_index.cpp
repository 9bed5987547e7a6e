/*
 * Checks a payload's index before it is used and turns the names in it into paths below a
 * directory. open_payload_index looks at the magic, has the index found and validated, then
 * measures every name against the target directory. The functions that build paths rely on such a
 * measurement having been made first. The first file's path comes from the index alone, without
 * job.names, which is filled only while an unpacking runs.
 */
#include "payload/indexed_unpack_parts.h"

#include "common/payload_format.h"
#include "platform/path.h"

#include <cstring>
#include <cwchar>

namespace indexed_unpack {

// target_dir "\" name into path; false when it does not fit.
bool join_record_path(const wchar_t* target_dir, wchar_t* path, const char16_t* name,
                      std::size_t units) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    return join_path(path, record_path_capacity, target_dir, std::wcslen(target_dir), name, units);
}

const char16_t* record_name(IndexedUnpack& job, const PayloadIndexRecord& record) {
    // name_offset counts 16-bit units, not bytes, and the name has no terminator here: its end is
    // record.name_units.
    return job.names + record.name_offset;
}

} // namespace indexed_unpack

using namespace indexed_unpack;

namespace {

// Whether a record's name of name_units joins directory, as the unpacker joins it.
bool record_path_fits(const wchar_t* directory, std::size_t name_units) {
    // The two ones are the backslash and the terminating zero: a directory of 20 units and a name
    // of 10 need 32.
    return std::wcslen(directory) + 1 + name_units + 1 <= record_path_capacity;
}

} // namespace

LaunchError open_payload_index(PayloadBytes bytes, const wchar_t* target_dir, PayloadIndex& index,
                               bool& found) {
    found = false;
    const unsigned char* payload = bytes.start;
    const std::uint64_t length = bytes.length;
    // The length is tested first, so a payload shorter than the magic is never read.
    if (length < payload_magic_size || payload[0] != payload_magic[0] ||
        payload[1] != payload_magic[1] || payload[2] != payload_magic[2]) {
        return {}; // the sequential reader reports it
    }
    switch (find_payload_index(payload, length, index)) {
    case PayloadIndexStatus::absent:
        return {};
    case PayloadIndexStatus::damaged:
        return launch_error(LaunchErrorKind::payload_damaged);
    case PayloadIndexStatus::valid:
        break;
    }
    // Every name must join target_dir.
    for (std::uint32_t i = 0; i < index.record_count; ++i) {
        const PayloadIndexRecord record = payload_index_record(index, i);
        if (!record_path_fits(target_dir, record.name_units)) {
            return launch_error(LaunchErrorKind::payload_damaged);
        }
    }
    // Set only once every name has passed; on an error found stays false even though index may be
    // filled.
    found = true;
    return {};
}

void take_first_file_from_index(const PayloadIndex& index, const wchar_t* directory,
                                wchar_t* first_file_path) {
    const PayloadIndexRecord first = payload_index_record(index, 0);
    char16_t name[record_name_capacity];
    for (std::uint32_t i = 0; i < first.name_units; ++i) {
        name[i] = payload_index_name_unit(index, first.name_offset + i);
    }
    // The result is dropped because the caller must have checked the fit against this same
    // directory.
    join_record_path(directory, first_file_path, name, first.name_units);
}

LaunchError first_file_in_index(const PayloadIndex& index, const wchar_t* directory,
                                wchar_t* first_file_path) {
    const PayloadIndexRecord first = payload_index_record(index, 0);
    if (!record_path_fits(directory, first.name_units)) {
        return launch_error(LaunchErrorKind::payload_damaged);
    }
    take_first_file_from_index(index, directory, first_file_path);
    return {};
}
