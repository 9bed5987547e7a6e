/*
 * Finds the first record's path without unpacking, trying the payload's index first and reading
 * the first record's header only when there is none.
 */
#include "launcher/first_file.h"

#include "common/payload_format.h"
#include "common/payload_index.h"
#include "payload/indexed_unpacker.h"
#include "payload/unpacker.h"

// Ties the size promised to callers to the record format's own limit: changing only one of them
// stops the build.
static_assert(first_file_path_capacity == record_path_capacity);

LaunchError locate_first_file(PayloadBytes payload, const wchar_t* directory,
                              wchar_t* first_file_path) {
    PayloadIndex index;
    bool indexed = false;
    if (const LaunchError error = open_payload_index(payload, directory, index, indexed)) {
        return error;
    }
    // Having no index is not an error: indexed just stays false.
    if (indexed) {
        take_first_file_from_index(index, directory, first_file_path);
        return {};
    }
    return read_first_record_path(payload, directory, first_file_path);
}
