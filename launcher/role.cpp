#include "launcher/role.h"

#include "platform/unique_handle.h"
#include "platform/environment.h"

#include <windows.h>

#include <psapi.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>

bool read_parent_id(unsigned long& parent_id) {
    const UniqueWideString value = get_environment_value("BRUVIK_ONEFILE_PARENT");
    if (!value) {
        return false;
    }
    errno = 0;
    wchar_t* end = nullptr;
    parent_id = std::wcstoul(value.get(), &end, 10);
    return errno == 0 && *end == L'\0';
}

UniqueHandle open_same_executable(unsigned long process_id, DWORD more_access) {
    wchar_t parent_image[parent_image_capacity];
    UniqueHandle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | more_access, FALSE, process_id));
    if (!process ||
        K32GetModuleFileNameExW(process.get(), nullptr, parent_image, parent_image_capacity) == 0) {
        return UniqueHandle();
    }
    canonicalize_path(parent_image, parent_image_capacity);
    if (std::wcscmp(parent_image, get_executable_path(true)) != 0) {
        return UniqueHandle();
    }
    return process;
}

bool detect_child_role() {
    unsigned long parent_id = 0;
    return read_parent_id(parent_id) && open_same_executable(parent_id, 0);
}
