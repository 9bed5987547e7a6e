#include "platform/remove_tree.h"

#include "platform/relative_file.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <utility>

namespace {

// Room in front of the full path for the prefix that turns it into the \\?\ form.
constexpr std::size_t prefix_room = 8;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What the walk holds, it holds without delete sharing: while it is open, no other process can
// rename, move or delete the entry, so no name on the way from the top down to it changes.
constexpr DWORD share_no_delete = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Native create options.
constexpr ULONG as_directory = 0x00000001;     // FILE_DIRECTORY_FILE
constexpr ULONG as_not_directory = 0x00000040; // FILE_NON_DIRECTORY_FILE

constexpr ACCESS_MASK listing_access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK top_access = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;

// FileDispositionInfoEx and its flag for read-only files, which the headers declare only for
// targets newer than ours; the call fails cleanly where the system lacks them.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD file_disposition_ignore_read_only = 0x10;

// A tree with fewer files than this, and fewer bytes in them than the next, goes on the
// caller's thread alone: starting helpers would cost more than they save. Under Wine a large
// file takes long to go in proportion to its size, so a tree of few but large files gains from
// helpers too (the benchmark's DLL tree; the removal's entry in bench/README.md has the
// figures).
constexpr std::size_t files_before_helpers = 128;
constexpr std::uint64_t bytes_before_helpers = std::uint64_t{16} << 20;
// A helper's walk lives on its stack.
constexpr SIZE_T helper_stack_size = sizeof(RemovalWalk) + 256 * 1024;

bool is_separator(wchar_t unit) {
    return unit == L'\\' || unit == L'/';
}

bool is_drive_letter(wchar_t unit) {
    return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z');
}

// Names its drive or share itself. Every other form (dir, \dir, C:dir) is taken relative to a
// current directory, which has nothing to do with the tree the caller meant.
bool is_absolute(const wchar_t* path) {
    if (is_drive_letter(path[0]) && path[1] == L':' && is_separator(path[2])) {
        return true;
    }
    return is_separator(path[0]) && is_separator(path[1]);
}

// The length of the leading "C:" or "\\server\share" of a full path; 0 when it has neither, as
// a device path (\\.\CON) has not.
std::size_t root_length(const wchar_t* full) {
    if (is_drive_letter(full[0]) && full[1] == L':' && full[2] == L'\\') {
        return 2;
    }
    if (full[0] != L'\\' || full[1] != L'\\') {
        return 0;
    }
    const wchar_t* server = full + 2;
    const wchar_t* server_end = std::wcschr(server, L'\\');
    if (server_end == nullptr || server_end == server ||
        (server_end == server + 1 && server[0] == L'.')) {
        return 0;
    }
    const wchar_t* share = server_end + 1;
    const wchar_t* share_end = std::wcschr(share, L'\\');
    if (share_end == share) {
        return 0;
    }
    return share_end != nullptr ? static_cast<std::size_t>(share_end - full) : std::wcslen(full);
}

// Writes the \\?\ form of directory into walk.folder_path and returns its length, or 0 when the
// walk must not start there. The \\?\ form is taken literally by the system, so the path is made
// full first: "." and ".." components, forward slashes and doubled separators mean there what
// they mean to every other call on the same path, and a root spelt C:\Temp\.. is seen as one.
std::size_t make_long_path(RemovalWalk& walk, const wchar_t* directory) {
    if (directory[0] == L'\0' || !is_absolute(directory) ||
        std::wcspbrk(directory, L"*?") != nullptr) {
        return 0;
    }
    wchar_t* const full = walk.folder_path + prefix_room;
    const DWORD room = static_cast<DWORD>(long_path_capacity - prefix_room);
    const DWORD full_length = GetFullPathNameW(directory, room, full, nullptr);
    if (full_length == 0 || full_length >= room) {
        return 0;
    }
    std::size_t length = full_length;
    while (length > 0 && full[length - 1] == L'\\') {
        --length;
    }
    full[length] = L'\0';
    const std::size_t root = root_length(full);
    if (root == 0 || length <= root + 1) {
        return 0;
    }
    if (full[1] == L':') {
        // C:\dir becomes \\?\C:\dir.
        std::wmemmove(walk.folder_path + 4, full, length + 1);
        std::wmemcpy(walk.folder_path, L"\\\\?\\", 4);
        return length + 4;
    }
    // \\server\share\dir becomes \\?\UNC\server\share\dir.
    std::wmemmove(walk.folder_path + 7, full + 1, length);
    std::wmemcpy(walk.folder_path, L"\\\\?\\UNC", 7);
    return length + 6;
}

bool is_folder_to_enter(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The name by which the system knows what handle is open on: its path on its volume, without
// the drive. Under Wine it is the path by which the entry was opened, as resolved then (through
// any link on the way), and a rename through the handle changes it.
bool query_name(HANDLE handle, unsigned char* buffer, std::size_t size) {
    return GetFileInformationByHandleEx(handle, FileNameInfo, buffer, static_cast<DWORD>(size));
}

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
    // A drive's root is known as "\": what lies in it as "\name".
    if (folder_length == 1 && folder.FileName[0] == L'\\') {
        folder_length = 0;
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
bool is_where_expected(RemovalWalk& walk, HANDLE entry) {
    return query_name(entry, walk.entry_name, sizeof walk.entry_name) &&
           is_name_below(walk.entry_name, walk.top_name, walk.below + 1, walk.below_length - 1);
}

DWORD attributes_of(HANDLE entry) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return tag.FileAttributes;
}

// Deletes the entry that entry is open on: at once with POSIX semantics, when the handle
// closes otherwise. POSIX semantics take the name away at once, even while another process
// still has the file open, so that its folder can go too; and they delete a read-only file as
// it is. Where the system has them not (before Windows 10 1809, other file systems, Wine), the
// walk stops asking and clears the read-only attribute itself, which the classic deletion
// refuses. Returns whether the system took the request.
bool delete_through(RemovalWalk& walk, HANDLE entry, bool read_only) {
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

// Appends a backslash and the name (length units) to walk.below. False for a folder's "." and
// ".." entries and for a name that does not fit.
bool append_name(RemovalWalk& walk, const wchar_t* name, std::size_t length) {
    if (length == 0 || (name[0] == L'.' && (length == 1 || (length == 2 && name[1] == L'.')))) {
        return false;
    }
    if (walk.below_length + 1 + length >= long_path_capacity) {
        return false;
    }
    walk.below[walk.below_length] = L'\\';
    std::wmemcpy(walk.below + walk.below_length + 1, name, length);
    walk.below_length += 1 + length;
    walk.below[walk.below_length] = L'\0';
    return true;
}

void cut_name(RemovalWalk& walk) {
    while (walk.below_length > 0 && walk.below[walk.below_length - 1] != L'\\') {
        --walk.below_length;
    }
    if (walk.below_length > 0) {
        --walk.below_length;
    }
    walk.below[walk.below_length] = L'\0';
}

const wchar_t* last_name(const RemovalWalk& walk, std::size_t* length) {
    const wchar_t* name = std::wcsrchr(walk.below, L'\\') + 1;
    *length = walk.below_length - static_cast<std::size_t>(name - walk.below);
    return name;
}

// Removes the file or link of the last name in walk.below, inside folder, through one handle
// that is first checked to be where the walk expects it. A link goes as itself, never through
// what it points to; so its attributes are not touched either, which would change its target's.
void remove_file_or_link(RemovalWalk& walk, HANDLE folder, DWORD listed_attributes) {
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

// Opens the folder of the last name in walk.below, inside parent, for listing; checks that it
// is a folder (not a link) where the walk expects it. A link found there on Windows is removed
// as a link, when the walk has the tree to itself.
UniqueFileHandle enter_folder(RemovalWalk& walk, HANDLE parent) {
    std::size_t length = 0;
    const wchar_t* name = last_name(walk, &length);
    UniqueFileHandle folder(
        open_relative(parent, name, length, listing_access, share_no_delete, as_directory));
    if (!folder || !is_where_expected(walk, folder.get())) {
        return UniqueFileHandle();
    }
    if (!is_folder_to_enter(attributes_of(folder.get()))) {
        folder.reset();
        if (walk.shares == 1) {
            remove_file_or_link(walk, parent, FILE_ATTRIBUTE_REPARSE_POINT);
        }
        return UniqueFileHandle();
    }
    return folder;
}

// Removes the emptied folder of the last name in walk.below, inside parent. Its listing handle
// is closed by then, as the walk holds it without delete sharing; so it is opened again by its
// name and checked again.
void remove_folder(RemovalWalk& walk, HANDLE parent) {
    std::size_t length = 0;
    const wchar_t* name = last_name(walk, &length);
    const UniqueFileHandle folder(open_relative(parent, name, length, DELETE | FILE_READ_ATTRIBUTES,
                                                share_no_delete, as_directory));
    if (folder && is_where_expected(walk, folder.get()) &&
        is_folder_to_enter(attributes_of(folder.get()))) {
        delete_through(walk, folder.get(), false);
    }
}

// Whether the entry of that name is this walk's to delete. A walk that shares the tree with
// helper threads takes the names that hash to its share; every walker lists the whole tree and
// sees the same names, so each file falls to exactly one of them.
bool is_own_share(const RemovalWalk& walk, const wchar_t* name, std::size_t length) {
    if (walk.shares == 1) {
        return true;
    }
    std::uint32_t hash = 2166136261u; // FNV-1a
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<std::uint32_t>(name[i])) * 16777619u;
    }
    return hash % walk.shares == walk.share;
}

void start_helpers(RemovalWalk& walk);

// Walks everything below the top, deleting the files and links of the walk's share. Folders go
// only when the walk has the tree to itself: while it is shared, another walker may still have
// files in them. Each level is listed through a handle of its own, which keeps the listing's
// position: the top's too, opened afresh, as every walker needs its own.
void walk_below_top(RemovalWalk& walk) {
    UniqueFileHandle* const folders = walk.folders;
    std::size_t depth = 0;
    walk.below_length = 0;
    walk.below[0] = L'\0';
    folders[0] =
        UniqueFileHandle(open_relative(walk.top, L"", 0, listing_access, share_all, as_directory));
    if (!folders[0]) {
        return;
    }
    const auto& entry = *reinterpret_cast<const FILE_FULL_DIR_INFO*>(walk.listed);
    for (;;) {
        if (!next_directory_entry(folders[depth].get(), walk.listed)) {
            // Every entry of this folder has been dealt with: it goes if they all went.
            folders[depth].reset();
            if (depth == 0) {
                return;
            }
            --depth;
            if (walk.shares == 1) {
                remove_folder(walk, folders[depth].get());
            }
            cut_name(walk);
            continue;
        }
        const std::size_t length = entry.FileNameLength / sizeof(wchar_t);
        if (!append_name(walk, entry.FileName, length)) {
            continue;
        }
        const DWORD attributes = entry.FileAttributes;
        if (is_folder_to_enter(attributes)) {
            UniqueFileHandle inner = enter_folder(walk, folders[depth].get());
            if (inner) {
                folders[++depth] = std::move(inner);
                continue; // at the inner folder's first entry
            }
        } else {
            if (is_own_share(walk, entry.FileName, length)) {
                remove_file_or_link(walk, folders[depth].get(), attributes);
            }
            ++walk.files_met;
            walk.bytes_met += static_cast<std::uint64_t>(entry.EndOfFile.QuadPart);
            if ((walk.files_met >= files_before_helpers ||
                 walk.bytes_met >= bytes_before_helpers) &&
                walk.helpers_wanted > 0) {
                start_helpers(walk);
            }
        }
        cut_name(walk);
    }
}

// A helper's walk, on its own stack, over the same top as the walk that started it.
DWORD WINAPI run_helper(void* parameter) {
    const RemovalHelper& helper = *static_cast<const RemovalHelper*>(parameter);
    const RemovalWalk& starter = *helper.starter;
    RemovalWalk walk;
    walk.top = starter.top;
    std::memcpy(walk.top_name, starter.top_name,
                sizeof(FILE_NAME_INFO) + as_name(starter.top_name).FileNameLength);
    walk.posix_deletion_refused = false;
    walk.helpers_wanted = 0;
    walk.files_met = 0;
    walk.bytes_met = 0;
    walk.shares = starter.shares;
    walk.share = helper.share;
    walk_below_top(walk);
    return 0;
}

// From here on the walk deletes only its own share of the files; each helper takes another.
// A helper that cannot be started leaves its share to the pass that follows the shared one.
void start_helpers(RemovalWalk& walk) {
    const unsigned helpers = walk.helpers_wanted;
    walk.helpers_wanted = 0;
    walk.shares = helpers + 1;
    for (unsigned i = 0; i < helpers; ++i) {
        walk.helpers[i] = RemovalHelper{&walk, i + 1};
        walk.helper_threads[i] =
            UniqueHandle(CreateThread(nullptr, helper_stack_size, run_helper, &walk.helpers[i],
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    }
}

RemovalOutcome outcome_of_failed_open(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return RemovalOutcome::absent;
    case ERROR_SHARING_VIOLATION:
        return RemovalOutcome::held;
    default:
        return RemovalOutcome::refused;
    }
}

} // namespace

HANDLE open_top_for_removal(HANDLE folder, const wchar_t* name, RemovalWalk& walk) {
    const std::size_t length = std::wcslen(name);
    UniqueFileHandle top(
        open_relative(folder, name, length, top_access, share_no_delete, as_directory));
    if (!top) {
        return INVALID_HANDLE_VALUE;
    }
    // A link to a folder that Wine followed, or a folder that is not where it was named, is
    // known by another name; on Windows the handle is the link's own, with the attribute.
    if (!is_known_by_name_in(folder, top.get(), name, walk) ||
        !is_folder_to_enter(attributes_of(top.get()))) {
        SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    return top.release();
}

bool is_known_by_name_in(HANDLE folder, HANDLE entry, const wchar_t* name, RemovalWalk& walk) {
    return query_name(folder, walk.top_name, sizeof walk.top_name) &&
           query_name(entry, walk.entry_name, sizeof walk.entry_name) &&
           is_name_below(walk.entry_name, walk.top_name, name, std::wcslen(name));
}

RemovalOutcome remove_opened_tree(UniqueFileHandle top, RemovalWalk& walk, unsigned helpers) {
    if (!query_name(top.get(), walk.top_name, sizeof walk.top_name)) {
        return RemovalOutcome::refused;
    }
    walk.top = top.get();
    walk.posix_deletion_refused = false;
    walk.helpers_wanted = helpers < removal_helper_capacity ? helpers : removal_helper_capacity;
    walk.files_met = 0;
    walk.bytes_met = 0;
    walk.shares = 1;
    walk.share = 0;
    walk_below_top(walk);
    if (walk.shares != 1) {
        // The helpers have done their shares: what they left, and every folder, goes now.
        for (UniqueHandle& helper : walk.helper_threads) {
            if (helper) {
                WaitForSingleObject(helper.get(), INFINITE);
                helper.reset();
            }
        }
        walk.shares = 1;
        walk_below_top(walk);
    }
    const bool removed = delete_through(walk, top.get(), false);
    top.reset();
    if (removed) {
        return RemovalOutcome::removed;
    }
    return RemovalOutcome::incomplete;
}

RemovalOutcome remove_directory_tree(const wchar_t* directory, RemovalWalk& walk,
                                     unsigned helpers) {
    const std::size_t length = make_long_path(walk, directory);
    if (length == 0) {
        return RemovalOutcome::refused;
    }
    // The top is opened by its name inside the folder that holds it, which the path names.
    wchar_t* const separator = std::wcsrchr(walk.folder_path, L'\\');
    const std::size_t leaf_length =
        length - static_cast<std::size_t>(separator + 1 - walk.folder_path);
    if (leaf_length >= MAX_PATH) {
        return RemovalOutcome::refused;
    }
    std::wmemcpy(walk.top_leaf, separator + 1, leaf_length + 1);
    // A drive's or share's root keeps its backslash: \\?\C:\ and \\?\UNC\server\share\.
    const bool on_drive = walk.folder_path[5] == L':';
    const wchar_t* const root_end = walk.folder_path + (on_drive ? 4 : 8);
    const bool in_root =
        std::count(root_end, static_cast<const wchar_t*>(separator), L'\\') == (on_drive ? 0 : 1);
    separator[in_root ? 1 : 0] = L'\0';
    const UniqueFileHandle folder(CreateFileW(walk.folder_path, FILE_READ_ATTRIBUTES, share_all,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                              nullptr));
    if (!folder) {
        return outcome_of_failed_open(GetLastError());
    }
    UniqueFileHandle top(open_top_for_removal(folder.get(), walk.top_leaf, walk));
    if (!top) {
        return outcome_of_failed_open(GetLastError());
    }
    return remove_opened_tree(std::move(top), walk, helpers);
}
