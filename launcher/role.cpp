/*
 * Opens the process that the environment names as parent and compares its canonical image path
 * with this executable's, so that a missing, malformed or foreign id means no child, not an error.
 */
#include "launcher/role.h"

#include "common/decimal_text.h"
#include "platform/environment.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <cwchar>
#include <limits>

bool read_parent_id(unsigned long& parent_id) {
    const UniqueWideString value = get_environment_value("BRUVIK_ONEFILE_PARENT");
    if (!value) {
        return false;
    }
    std::uint64_t number = 0;
    // The limit makes the narrowing below lossless: 4294967296 is refused, not wrapped to 0.
    if (!read_decimal(value.get(), std::numeric_limits<DWORD>::max(), number)) {
        return false;
    }
    parent_id = static_cast<unsigned long>(number);
    return true;
}

LaunchError open_same_executable(unsigned long process_id, DWORD more_access,
                                 UniqueHandle& process) {
    wchar_t parent_image[parent_image_capacity];
    process.reset(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | more_access, FALSE, process_id));
    // A process that cannot be opened or has no readable image path counts as no match, with
    // success returned.
    if (!process ||
        K32GetModuleFileNameExW(process.get(), nullptr, parent_image, parent_image_capacity) == 0) {
        process.reset();
        return {};
    }
    const wchar_t* own_image = nullptr;
    LaunchError error = canonicalize_path(parent_image, parent_image_capacity);
    if (!error) {
        error = get_executable_path(true, own_image);
    }
    // error is tested first: after a failed canonicalisation own_image is still null, which wcscmp
    // must not get.
    if (error || std::wcscmp(parent_image, own_image) != 0) {
        process.reset();
    }
    return error;
}

LaunchError detect_child_role(bool& child) {
    child = false;
    unsigned long parent_id = 0;
    if (!read_parent_id(parent_id)) {
        return {};
    }
    UniqueHandle parent;
    const LaunchError error = open_same_executable(parent_id, 0, parent);
    child = !error && parent;
    return error;
}
