#include "rundir/run_directory_hold.h"

HANDLE hold_run_directory(const wchar_t* directory) {
    // No FILE_SHARE_DELETE: while the handle is open, the directory can be neither renamed nor
    // removed, which is what the sweep tests. The access must be one that takes part in the
    // sharing check (listing does; reading attributes alone would not).
    return CreateFileW(directory, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
