#include "rundir/run_directory_hold.h"

#include "common/decimal_text.h"
#include "platform/environment.h"
#include "platform/file_identity.h"
#include "platform/unique_handle.h"

#include <cstdint>
#include <limits>

namespace {

constexpr char hold_variable[] = "BRUVIK_ONEFILE_HOLD";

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
    wchar_t value[decimal_text_capacity];
    write_decimal(reinterpret_cast<std::uintptr_t>(hold), value);
    set_environment_value(hold_variable, value);
}

bool read_published_hold(unsigned long long& value) {
    const UniqueWideString text = get_environment_value(hold_variable);
    if (!text) {
        return false;
    }
    std::uint64_t number = 0;
    if (!read_decimal(text.get(), std::numeric_limits<std::uintptr_t>::max(), number) ||
        number == 0) {
        return false;
    }
    value = number;
    return true;
}

bool same_plain_directory(HANDLE first, HANDLE second) {
    return opens_plain_directory(first) && opens_plain_directory(second) &&
           same_file(first, second);
}

bool run_directory_held(const wchar_t* directory) {
    // Every hold lacks delete sharing, so an opening for deletion fails while one is open;
    // sharing everything itself, this one is refused by nothing else.
    const UniqueFileHandle probe(CreateFileW(
        directory, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return !probe && GetLastError() == ERROR_SHARING_VIOLATION;
}
