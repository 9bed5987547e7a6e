#include "platform/removal_entries.h"

#include "platform/file_identity.h"
#include "platform/path.h"
#include "platform/relative_file.h"

#include <winternl.h>

#include <cstring>
#include <cwchar>

namespace {

// What the walk holds, it holds without delete sharing: while it is open, no other process can
// rename, move or delete the entry, so no name on the way from the top down to it changes.
constexpr DWORD share_no_delete = FILE_SHARE_READ | FILE_SHARE_WRITE;

constexpr ACCESS_MASK top_access = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;

// FileDispositionInfoEx and its flag for read-only files, which the headers declare only for
// targets newer than ours; the call fails cleanly where the system lacks them.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD file_disposition_ignore_read_only = 0x10;

const FILE_NAME_INFO& as_name(const unsigned char* buffer) {
    return *reinterpret_cast<const FILE_NAME_INFO*>(buffer);
}

std::size_t name_length(const unsigned char* buffer) {
    return as_name(buffer).FileNameLength / sizeof(wchar_t);
}

bool same_text(const wchar_t* a, std::size_t a_length, const wchar_t* b, std::size_t b_length) {
    return a_length == b_length &&
           CompareStringOrdinal(a, static_cast<int>(a_length), b, static_cast<int>(b_length),
                                TRUE) == CSTR_EQUAL;
}

// Whether the name in buffer is folder_name's followed by a backslash and the length units of
// below.
bool is_name_below(const unsigned char* buffer, const unsigned char* folder_name,
                   const wchar_t* below, std::size_t length) {
    const FILE_NAME_INFO& folder = as_name(folder_name);
    const FILE_NAME_INFO& name = as_name(buffer);
    std::size_t folder_length = name_length(folder_name);
    // A volume's root is known with its backslash: what lies in it without a second one.
    if (folder_length > 0 && folder.FileName[folder_length - 1] == L'\\') {
        --folder_length;
    }
    return name_length(buffer) == folder_length + 1 + length &&
           same_text(name.FileName, folder_length, folder.FileName, folder_length) &&
           name.FileName[folder_length] == L'\\' &&
           same_text(name.FileName + folder_length + 1, length, below, length);
}

// Wine opens a link to a file as the file itself, without FILE_ATTRIBUTE_REPARSE_POINT, and a
// link to a folder as that folder: whatever is deleted through such a handle is the target. It
// also looks up a name inside a folder handle by the path by which that folder was opened: a
// folder moved away and replaced by a link leads into the link's target. Either way the system
// then knows the handle by the target's name, so an entry counts only when it is known by the
// name the walk expects, the top's followed by the names below it. On Windows a handle opened
// on a link is the link's own, known by its own name, and a handle stays on its folder.
bool is_where_expected(WalkState& walk, HANDLE entry) {
    return query_name(entry, walk.entry_name, sizeof walk.entry_name) &&
           is_name_below(walk.entry_name, walk.top_name, walk.below + 1, walk.below_length - 1);
}

// The last name in walk.below, and its length.
const wchar_t* last_name(const WalkState& walk, std::size_t* length) {
    const wchar_t* name = path_leaf(walk.below);
    *length = walk.below_length - static_cast<std::size_t>(name - walk.below);
    return name;
}

} // namespace

// The object's full name, the volume's device (Windows) or drive (Wine) first. Under Wine it is
// the path by which the entry was opened, as resolved then (through any link on the way), and a
// rename through the handle changes it. The object's name rather than the file's
// (FileNameInfo): under Wine that one costs the server a request more, for the file's
// descriptor, and the walk asks for a name once per entry.
bool query_name(HANDLE handle, unsigned char* buffer, std::size_t size) {
    ULONG returned = 0;
    if (!NT_SUCCESS(NtQueryObject(handle, ObjectNameInformation, buffer, static_cast<ULONG>(size),
                                  &returned))) {
        return false;
    }
    UNICODE_STRING name;
    std::memcpy(&name, buffer, sizeof name);
    const DWORD bytes = name.Length;
    std::memmove(buffer + offsetof(FILE_NAME_INFO, FileName), name.Buffer, bytes);
    std::memcpy(buffer + offsetof(FILE_NAME_INFO, FileNameLength), &bytes, sizeof bytes);
    return true;
}

bool is_known_by_name_in(WalkState& walk, HANDLE folder, HANDLE entry, const wchar_t* name,
                         std::size_t length) {
    return query_name(folder, walk.top_name, sizeof walk.top_name) &&
           query_name(entry, walk.entry_name, sizeof walk.entry_name) &&
           is_name_below(walk.entry_name, walk.top_name, name, length);
}

HANDLE open_top(WalkState& walk, HANDLE folder, const wchar_t* name) {
    const std::size_t length = std::wcslen(name);
    UniqueFileHandle top(
        open_relative(folder, name, length, top_access, share_no_delete, as_directory));
    if (!top) {
        return INVALID_HANDLE_VALUE;
    }
    // A link to a folder that Wine followed, or a folder that is not where it was named, is
    // known by another name; on Windows the handle is the link's own, with the attribute.
    if (!is_known_by_name_in(walk, folder, top.get(), name, length) ||
        !opens_plain_directory(top.get())) {
        SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    return top.release();
}

// At once with POSIX semantics, when the handle closes otherwise. POSIX semantics take the
// name away at once, even while another process still has the file open, so that its folder
// can go too; and they delete a read-only file as it is. Where the system has them not (before
// Windows 10 1809, other file systems, Wine), the walk stops asking and clears the read-only
// attribute itself, which the classic deletion refuses.
bool delete_through(WalkState& walk, HANDLE entry, bool read_only) {
    if (!walk.posix_deletion_refused) {
        FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                       FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                       file_disposition_ignore_read_only};
        if (SetFileInformationByHandle(entry, file_disposition_info_ex, &posix, sizeof posix)) {
            return true;
        }
        const DWORD error = GetLastError();
        walk.posix_deletion_refused =
            error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
            error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
    }
    if (read_only) {
        FILE_BASIC_INFO basic{}; // times of zero stay as they are
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
}

// Through one handle that is first checked to be where the walk expects it. A link goes as
// itself, never through what it points to; so its attributes are not touched either, which
// would change its target's.
void remove_file_or_link(WalkState& walk, HANDLE folder, DWORD listed_attributes) {
    const bool link = (listed_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool read_only = !link && (listed_attributes & FILE_ATTRIBUTE_READONLY) != 0;
    const ACCESS_MASK access =
        DELETE | FILE_READ_ATTRIBUTES | (read_only ? FILE_WRITE_ATTRIBUTES : 0);
    std::size_t length = 0;
    const wchar_t* name = last_name(walk, &length);
    const UniqueFileHandle entry(
        open_relative(folder, name, length, access, share_no_delete, link ? 0 : as_not_directory));
    if (entry && is_where_expected(walk, entry.get())) {
        delete_through(walk, entry.get(), read_only);
    }
}

UniqueFileHandle enter_folder(WalkState& walk, HANDLE parent) {
    std::size_t length = 0;
    const wchar_t* name = last_name(walk, &length);
    UniqueFileHandle folder(
        open_relative(parent, name, length, listing_access, share_no_delete, as_directory));
    if (!folder || !is_where_expected(walk, folder.get())) {
        return UniqueFileHandle();
    }
    if (!opens_plain_directory(folder.get())) {
        folder.reset();
        if (walk.shares == 1) {
            remove_file_or_link(walk, parent, FILE_ATTRIBUTE_REPARSE_POINT);
        }
        return UniqueFileHandle();
    }
    return folder;
}

// Its listing handle is closed by then, as the walk holds it without delete sharing; so it is
// opened again by its name and checked again.
void remove_folder(WalkState& walk, HANDLE parent) {
    std::size_t length = 0;
    const wchar_t* name = last_name(walk, &length);
    const UniqueFileHandle folder(open_relative(parent, name, length, DELETE | FILE_READ_ATTRIBUTES,
                                                share_no_delete, as_directory));
    if (folder && is_where_expected(walk, folder.get()) && opens_plain_directory(folder.get())) {
        delete_through(walk, folder.get(), false);
    }
}
