#include "launcher/first_file.h"

#include "common/payload_index.h"
#include "payload/indexed_unpacker.h"

LaunchError locate_first_file(PayloadBytes payload, RecordUnpack& job, const UnpackTarget& target) {
    PayloadIndex index;
    bool indexed = false;
    if (const LaunchError error = open_payload_index(payload, target.directory, index, indexed)) {
        return error;
    }
    if (indexed) {
        take_first_file_from_index(index, target);
        return {};
    }
    if (const LaunchError error = open_payload_reader(job.reader, payload, *target.cleanup_armed)) {
        return error;
    }
    return unpack_records(job, target);
}
