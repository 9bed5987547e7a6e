#include "launcher/run_start.h"

#include "common/image_sections.h"
#include "common/payload_format.h"
#include "common/decimal_text.h"
#include "common/payload_index.h"
#include "payload/indexed_unpacker.h"
#include "payload/unpacker.h"
#include "platform/environment.h"
#include "platform/executable_path.h"
#include "platform/own_image.h"
#include "platform/path.h"
#include "platform/run_stop.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

// Stands for the payload of an executable that has no payload section: it fails the magic.
constexpr unsigned char no_payload[payload_magic_size] = {};

// BRUVIK_ONEFILE_DIRECTORY while it is cut out of the executable path, which always fits.
constexpr std::size_t directory_buffer_capacity = executable_path_capacity;

LaunchError export_executable_directory() {
    wchar_t directory_buffer[directory_buffer_capacity];
    const wchar_t* path = nullptr;
    if (const LaunchError error = get_executable_path(false, path)) {
        return error;
    }
    const std::size_t length = std::wcslen(path);
    if (length + 1 > directory_buffer_capacity) {
        std::abort();
    }
    std::wmemcpy(directory_buffer, path, length + 1);
    // A path without a backslash is taken whole.
    if (path_has_folder(directory_buffer)) {
        directory_buffer[path_folder_length(directory_buffer)] = L'\0';
    }
    set_environment_value("BRUVIK_ONEFILE_DIRECTORY", directory_buffer);
    return {};
}

// The sequential form: records one after the other through the one decoder.
LaunchError unpack_sequential_payload(PayloadBytes payload, const UnpackTarget& target,
                                      std::size_t& files_unpacked) {
    RecordUnpack job{};
    if (const LaunchError error = open_payload_reader(job.reader, payload, *target.cleanup_armed)) {
        return error;
    }
    LaunchError error = unpack_records(job, target);
    if (!error) {
        error = finish_payload_frame(job.reader);
    }
    files_unpacked = job.files_written;
    return error;
}

// The indexed form, with the child made on this thread while other threads make the files.
struct IndexedRun {
    LauncherState& state;
    ChildLaunch* child;
};

LaunchError unpack_indexed_form(LauncherState& state, PayloadBytes payload,
                                const UnpackTarget& target, const PayloadIndex& index,
                                ChildLaunch* child) {
    IndexedUnpack job{};
    IndexedRun run{state, child};
    const auto make_child = [](void* context) {
        IndexedRun& run = *static_cast<IndexedRun*>(context);
        create_child_while_unpacking(run.state, *run.child);
    };
    return unpack_indexed_payload(job, target, payload, index,
                                  child != nullptr ? WhileUnpacking(make_child) : nullptr, &run);
}

} // namespace

PayloadBytes locate_payload() {
    PayloadBytes payload = {no_payload, 0};
    find_own_image_section(payload_section_name, payload_section_tag, &payload.start,
                           &payload.length);
    return payload;
}

void prepare_parent_environment() {
    // Stale run identity values from the user's environment must never name this run's
    // directory: the expansion generates fresh ones.
    set_environment_value("BRUVIK_ONEFILE_START", nullptr);
    set_environment_value("BRUVIK_ONEFILE_TIME_US", nullptr);
    set_environment_value("BRUVIK_ONEFILE_RANDOM", nullptr);
    set_environment_value("BRUVIK_ONEFILE_HOLD", nullptr);
    set_environment_value("BRUVIK_ONEFILE_CACHED", nullptr);

    // Set before the expansion, which takes {PID} from it, as the child's expansion will.
    wchar_t process_id[decimal_text_capacity];
    write_decimal(GetCurrentProcessId(), process_id);
    set_environment_value("BRUVIK_ONEFILE_PARENT", process_id);
}

LaunchError export_hand_off(const wchar_t* argv0) {
    if (const LaunchError error = export_executable_directory()) {
        return error;
    }
    set_environment_value("BRUVIK_ORIGINAL_ARGV0", argv0);
    return {};
}

LaunchError unpack_payload(LauncherState& state, PayloadBytes payload, ChildLaunch* child,
                           std::size_t& files_unpacked) {
    // An event before decoding starts stops the run while the cleanup is not yet armed.
    stop_here_if_requested(state.stop);
    PayloadIndex index;
    bool indexed = false;
    const UnpackTarget target = unpack_target(state);
    if (const LaunchError error = open_payload_index(payload, target.directory, index, indexed)) {
        return error;
    }
    if (!indexed) {
        return unpack_sequential_payload(payload, target, files_unpacked);
    }
    files_unpacked = index.record_count;
    return unpack_indexed_form(state, payload, target, index, child);
}
