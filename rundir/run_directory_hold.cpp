#include "rundir/run_directory_hold.h"

#include "platform/environment.h"
#include "platform/unique_handle.h"

#include <cerrno>
#include <cstdint>
#include <cwchar>

namespace {

constexpr char hold_variable[] = "BRUVIK_ONEFILE_HOLD";

bool directory_information(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information) {
    return GetFileInformationByHandle(handle, &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

} // namespace

HANDLE hold_run_directory(const wchar_t* directory) {
    // No FILE_SHARE_DELETE: while the handle is open, the directory can be neither renamed nor
    // removed, which is what the sweep tests. The access must be one that takes part in the
    // sharing check (listing does; reading attributes alone would not); reading attributes is
    // what the comparison of two holds needs.
    return CreateFileW(directory, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

void publish_run_directory_hold(HANDLE hold) {
    wchar_t value[24];
    std::swprintf(value, sizeof value / sizeof value[0], L"%llu",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(hold)));
    set_environment_value(hold_variable, value);
}

bool read_published_hold(unsigned long long& value) {
    const UniqueWideString text = get_environment_value(hold_variable);
    if (!text) {
        return false;
    }
    for (const wchar_t* unit = text.get(); *unit != L'\0'; ++unit) {
        if (*unit < L'0' || *unit > L'9') {
            return false;
        }
    }
    errno = 0;
    value = std::wcstoull(text.get(), nullptr, 10);
    return errno == 0 && value != 0;
}

bool same_plain_directory(HANDLE first, HANDLE second) {
    BY_HANDLE_FILE_INFORMATION one;
    BY_HANDLE_FILE_INFORMATION other;
    return directory_information(first, one) && directory_information(second, other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

bool run_directory_held(const wchar_t* directory) {
    // Every hold lacks delete sharing, so an opening for deletion fails while one is open;
    // sharing everything itself, this one is refused by nothing else.
    const UniqueFileHandle probe(CreateFileW(
        directory, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return !probe && GetLastError() == ERROR_SHARING_VIOLATION;
}
