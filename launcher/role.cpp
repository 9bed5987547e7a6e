#include "launcher/role.h"

#include "platform/fatal.h"
#include "platform/unique_handle.h"
#include "platform/environment.h"

#include <windows.h>

#include <psapi.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>

namespace {

wchar_t parent_image[parent_image_capacity];

} // namespace

bool detect_child_role() {
    const UniqueWideString value = get_environment_value("BRUVIK_ONEFILE_PARENT");
    if (!value) {
        return false;
    }
    errno = 0;
    wchar_t* end = nullptr;
    const unsigned long parent_id = std::wcstoul(value.get(), &end, 10);
    if (errno != 0 || *end != L'\0') {
        return false;
    }

    const UniqueHandle parent(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, parent_id));
    if (!parent) {
        return false;
    }
    if (K32GetModuleFileNameExW(parent.get(), nullptr, parent_image, parent_image_capacity) == 0) {
        return false;
    }
    canonicalize_path(parent_image, parent_image_capacity);
    return std::wcscmp(parent_image, get_executable_path(true)) == 0;
}
