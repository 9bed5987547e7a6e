/*
 * Wraps native file calls that take a directory handle and a name in place of a path.
 * open_relative and create_relative differ only in the disposition they pass to create_or_open,
 * which makes the handle synchronous. The rename and listing functions work on handles that are
 * already open, and the listing ones rely on that synchronous mode. Native status codes are turned
 * into Win32 error codes where the caller is to read GetLastError().
 */
#include "platform/relative_file.h"

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <cwchar>

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc_routine,
                                               PVOID apc_context, PIO_STATUS_BLOCK io, PVOID buffer,
                                               ULONG length,
                                               FILE_INFORMATION_CLASS information_class,
                                               BOOLEAN single_entry, PUNICODE_STRING file_name,
                                               BOOLEAN restart_scan);

namespace {

constexpr ULONG file_open = 1; // FILE_OPEN: the entry must exist

// The native form of a rename request (FILE_RENAME_INFORMATION). Wine's
// SetFileInformationByHandle refuses a rename relative to a RootDirectory; the native call
// takes it.
struct RenameRequest {
    // The system reads these fields by their offsets, so their order and types must stay as they
    // are.
    BOOLEAN replace_if_exists;
    HANDLE root_directory;
    ULONG file_name_length;
    WCHAR file_name[MAX_PATH];
};

// Nothing is copied: the result points into text, which must outlive it. Length is in bytes and no
// terminator is needed, so 5 units give 10.
UNICODE_STRING as_unicode(const wchar_t* text, std::size_t length) {
    UNICODE_STRING string;
    string.Buffer = const_cast<PWSTR>(text);
    string.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    string.MaximumLength = string.Length;
    return string;
}

} // namespace

namespace {

HANDLE create_or_open(HANDLE folder, const wchar_t* name, std::size_t name_length,
                      ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options);

} // namespace

HANDLE open_relative(HANDLE folder, const wchar_t* name, std::size_t name_length,
                     ACCESS_MASK access, ULONG share, ULONG options) {
    return create_or_open(folder, name, name_length, access, share, file_open, options);
}

HANDLE create_relative(HANDLE folder, const wchar_t* name, std::size_t name_length,
                       ACCESS_MASK access, ULONG share, ULONG options) {
    constexpr ULONG file_create = 2; // FILE_CREATE: the entry must not exist
    return create_or_open(folder, name, name_length, access, share, file_create, options);
}

namespace {

// SYNCHRONIZE is added to the caller's access because the synchronous mode requires it.
// FILE_OPEN_REPARSE_POINT is what keeps a link from being followed.
HANDLE create_or_open(HANDLE folder, const wchar_t* name, std::size_t name_length,
                      ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options) {
    // The byte length must fit 16 bits: 32,767 units make 65,534 and pass, while 32,768 make
    // 65,536, which would wrap to 0 and so name the folder itself.
    if (name_length * sizeof(wchar_t) > 0xFFFF) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING object_name = as_unicode(name, name_length);
    OBJECT_ATTRIBUTES attributes;
    // With folder as the root, the lookup starts at the handle. attributes keeps a pointer to
    // object_name, so both must live until the call returns.
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Backup intent lets a folder be opened as any other entry; the synchronous mode makes the
    // handle usable with the ordinary calls.
    const NTSTATUS status = NtCreateFile(
        &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, share, disposition,
        options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
            FILE_SYNCHRONOUS_IO_NONALERT,
        nullptr, 0);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

} // namespace

// entry must have been opened with DELETE access, which the system demands for a rename.
bool rename_relative(HANDLE entry, HANDLE folder, const wchar_t* name) {
    const std::size_t length = std::wcslen(name);
    // Keeps the copy below within file_name.
    if (length >= MAX_PATH) {
        return false;
    }
    RenameRequest request{};
    request.replace_if_exists = FALSE;
    request.root_directory = folder;
    request.file_name_length = static_cast<ULONG>(length * sizeof(wchar_t));
    std::wmemcpy(request.file_name, name, length);
    // The size passed ends with the last unit of the name, not with the structure: on 64-bit
    // Windows file_name starts at 20, so a name of 5 units passes 30 bytes.
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtSetInformationFile(
        entry, &io, &request,
        static_cast<ULONG>(offsetof(RenameRequest, file_name) + request.file_name_length),
        FileRenameInformation);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return false;
    }
    return true;
}

// TRUE asks for a single entry, and the final FALSE continues the scan where the handle stands.
// The result does not tell the end from a failure; next_directory_entries does, through
// GetLastError().
bool next_directory_entry(HANDLE folder, void* buffer, const wchar_t* pattern) {
    UNICODE_STRING filter;
    if (pattern != nullptr) {
        filter = as_unicode(pattern, std::wcslen(pattern));
    }
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryDirectoryFile(
        folder, nullptr, nullptr, nullptr, &io, buffer, static_cast<ULONG>(directory_entry_room),
        FileFullDirectoryInformation, TRUE, pattern != nullptr ? &filter : nullptr, FALSE);
    return NT_SUCCESS(status);
}

// folder must be a synchronous handle: on another one a pending request would count as success
// before buffer is filled.
bool next_directory_entries(HANDLE folder, void* buffer, std::size_t size) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryDirectoryFile(
        folder, nullptr, nullptr, nullptr, &io, buffer, static_cast<ULONG>(size),
        FileFullDirectoryInformation, FALSE, nullptr, FALSE);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return false;
    }
    return true;
}
