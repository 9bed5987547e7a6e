#include "platform/remove_tree.h"

#include "platform/unique_handle.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <utility>

namespace {

// Room in front of the full path for the prefix that turns it into the \\?\ form.
constexpr std::size_t prefix_room = 8;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FileDispositionInfoEx and its flag for read-only files, which the headers declare only for
// targets newer than ours; the call fails cleanly where the system lacks them.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD file_disposition_ignore_read_only = 0x10;

// A tree with fewer files than this, and fewer bytes in them than the next, goes on the
// caller's thread alone: starting helpers would cost more than they save. Under Wine a large
// file takes long to go, about a third of a millisecond per MiB: the DLL tree of the benchmark
// (137 files, 173 MiB) went in 69 ms with helpers from its start against 86 ms without.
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

// Writes the \\?\ form of directory into walk.path and returns its length, or 0 when the walk
// must not start there. The \\?\ form is taken literally by the system, so the path is made
// full first: "." and ".." components, forward slashes and doubled separators mean there what
// they mean to every other call on the same path, and a root spelt C:\Temp\.. is seen as one.
std::size_t make_long_path(RemovalWalk& walk, const wchar_t* directory) {
    if (directory[0] == L'\0' || !is_absolute(directory) ||
        std::wcspbrk(directory, L"*?") != nullptr) {
        return 0;
    }
    wchar_t* const full = walk.path + prefix_room;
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
        std::wmemmove(walk.path + 4, full, length + 1);
        std::wmemcpy(walk.path, L"\\\\?\\", 4);
        return length + 4;
    }
    // \\server\share\dir becomes \\?\UNC\server\share\dir.
    std::wmemmove(walk.path + 7, full + 1, length);
    std::wmemcpy(walk.path, L"\\\\?\\UNC", 7);
    return length + 6;
}

UniqueFindHandle find_first(RemovalWalk& walk, WIN32_FIND_DATAW* entry) {
    return UniqueFindHandle(FindFirstFileExW(walk.path, FindExInfoBasic, entry,
                                             FindExSearchNameMatch, nullptr,
                                             FIND_FIRST_EX_LARGE_FETCH));
}

// Starts the listing of the folder that walk.path names (of length units); its first entry goes
// to entry.
UniqueFindHandle open_listing(RemovalWalk& walk, std::size_t length, WIN32_FIND_DATAW* entry) {
    if (length + 2 >= long_path_capacity) {
        return UniqueFindHandle();
    }
    walk.path[length] = L'\\';
    walk.path[length + 1] = L'*';
    walk.path[length + 2] = L'\0';
    UniqueFindHandle listing = find_first(walk, entry);
    walk.path[length] = L'\0';
    return listing;
}

// Appends a backslash and name to walk.path at length. Returns the new length, or 0 for a
// folder's "." and ".." entries and for a name that does not fit.
std::size_t append_name(RemovalWalk& walk, std::size_t length, const wchar_t* name) {
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) {
        return 0;
    }
    const std::size_t name_length = std::wcslen(name);
    if (length + 1 + name_length >= long_path_capacity) {
        return 0;
    }
    walk.path[length] = L'\\';
    std::wmemcpy(walk.path + length + 1, name, name_length + 1);
    return length + 1 + name_length;
}

bool is_folder_to_enter(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The name by which the system knows what handle refers to: its path on its volume, without
// the drive.
bool query_name(HANDLE handle, unsigned char* buffer, std::size_t size) {
    return GetFileInformationByHandleEx(handle, FileNameInfo, buffer, static_cast<DWORD>(size));
}

const FILE_NAME_INFO& as_name(const unsigned char* buffer) {
    return *reinterpret_cast<const FILE_NAME_INFO*>(buffer);
}

bool same_text(const wchar_t* a, std::size_t a_length, const wchar_t* b, std::size_t b_length) {
    return a_length == b_length &&
           CompareStringOrdinal(a, static_cast<int>(a_length), b, static_cast<int>(b_length),
                                TRUE) == CSTR_EQUAL;
}

// Wine shows a link to a file as the file itself, without FILE_ATTRIBUTE_REPARSE_POINT, and
// every way of deleting it, by name or by handle, deletes the file it points to; a link to a
// folder it shows as a link, but deleting that removes the folder it points to if that is
// empty. So an entry goes only when the system knows the handle open on it by the name the walk
// expects: the top's name followed by the names the walk took below it. A link that Wine
// resolved is known by its target's name and stays; on Windows a handle opened with
// FILE_FLAG_OPEN_REPARSE_POINT is the link's own, known by its own name.
bool is_where_expected(RemovalWalk& walk, HANDLE entry) {
    if (!query_name(entry, walk.file_name, sizeof walk.file_name)) {
        return false;
    }
    const FILE_NAME_INFO& top = as_name(walk.top_name);
    const FILE_NAME_INFO& name = as_name(walk.file_name);
    const std::size_t top_length = top.FileNameLength / sizeof(wchar_t);
    const std::size_t name_length = name.FileNameLength / sizeof(wchar_t);
    const wchar_t* below = walk.path + walk.top_length;
    const std::size_t below_length = std::wcslen(below);
    return name_length == top_length + below_length &&
           same_text(name.FileName, top_length, top.FileName, top_length) &&
           same_text(name.FileName + top_length, below_length, below, below_length);
}

// Deletes the entry that entry is open on, when that handle closes. POSIX semantics take the
// name away at once, even while another process still has the file open, so that its folder
// can go too; and they delete a read-only file as it is. Where the system has them not (before
// Windows 10 1809, other file systems, Wine), the walk stops asking and clears the read-only
// attribute itself, which the classic deletion refuses.
void delete_through(RemovalWalk& walk, HANDLE entry, bool read_only) {
    if (!walk.posix_deletion_refused) {
        FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                       FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                       file_disposition_ignore_read_only};
        if (SetFileInformationByHandle(entry, file_disposition_info_ex, &posix, sizeof posix)) {
            return;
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
    SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
}

// Removes the file or link that walk.path names, through one handle that is first checked to
// be where the walk expects it. A link goes as itself, never through what it points to; so its
// attributes are not touched either, which would change its target's.
void remove_file_or_link(RemovalWalk& walk, DWORD attributes) {
    if (!walk.top_named) {
        return;
    }
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool read_only = !link && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    const DWORD access = DELETE | FILE_READ_ATTRIBUTES | (read_only ? FILE_WRITE_ATTRIBUTES : 0);
    const DWORD flags =
        FILE_FLAG_OPEN_REPARSE_POINT |
        ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FILE_FLAG_BACKUP_SEMANTICS : 0);
    const UniqueFileHandle entry(
        CreateFileW(walk.path, access, share_all, nullptr, OPEN_EXISTING, flags, nullptr));
    if (entry && is_where_expected(walk, entry.get())) {
        delete_through(walk, entry.get(), read_only);
    }
}

// Records the name by which the system knows the top of the walk, the directory (or file)
// that walk.path names, of length units.
void name_top(RemovalWalk& walk, std::size_t length) {
    walk.top_length = length;
    const UniqueFileHandle top(
        CreateFileW(walk.path, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    walk.top_named = top && query_name(top.get(), walk.top_name, sizeof walk.top_name);
}

// Whether the entry of that name is this walk's to delete. A walk that shares the tree with
// helper threads takes the names that hash to its share; every walker lists the whole tree and
// sees the same names, so each file falls to exactly one of them.
bool is_own_share(const RemovalWalk& walk, const wchar_t* name) {
    if (walk.shares == 1) {
        return true;
    }
    std::uint32_t hash = 2166136261u; // FNV-1a
    for (; *name != L'\0'; ++name) {
        hash = (hash ^ static_cast<std::uint32_t>(*name)) * 16777619u;
    }
    return hash % walk.shares == walk.share;
}

void start_helpers(RemovalWalk& walk);

// Walks everything below the top (walk.path, cut to the top), deleting the files and links of
// the walk's share. Folders go only when the walk has the tree to itself: while it is shared,
// another walker may still have files in them.
void walk_below_top(RemovalWalk& walk) {
    UniqueFindHandle* const listings = walk.listings;
    std::size_t depth = 0;
    std::size_t length = walk.top_length;
    WIN32_FIND_DATAW entry;
    listings[0] = open_listing(walk, length, &entry);
    bool have_entry = listings[0].valid();
    for (;;) {
        if (!have_entry) {
            // Every entry of this folder has been dealt with: it goes if they all went.
            listings[depth].reset();
            if (walk.shares == 1) {
                RemoveDirectoryW(walk.path);
            }
            if (depth == 0) {
                return;
            }
            --depth;
            length = static_cast<std::size_t>(std::wcsrchr(walk.path, L'\\') - walk.path);
            walk.path[length] = L'\0';
            have_entry = FindNextFileW(listings[depth].get(), &entry);
            continue;
        }
        const std::size_t entry_length = append_name(walk, length, entry.cFileName);
        if (entry_length != 0) {
            const DWORD attributes = entry.dwFileAttributes;
            if (is_folder_to_enter(attributes)) {
                UniqueFindHandle inner = open_listing(walk, entry_length, &entry);
                if (inner) {
                    listings[++depth] = std::move(inner);
                    length = entry_length;
                    continue; // at the inner folder's first entry
                }
                if (walk.shares == 1) {
                    RemoveDirectoryW(walk.path); // a folder that cannot be listed goes if empty
                }
            } else {
                if (is_own_share(walk, entry.cFileName)) {
                    remove_file_or_link(walk, attributes);
                }
                ++walk.files_met;
                walk.bytes_met += std::uint64_t{entry.nFileSizeHigh} << 32 | entry.nFileSizeLow;
                if ((walk.files_met >= files_before_helpers ||
                     walk.bytes_met >= bytes_before_helpers) &&
                    walk.helpers_wanted > 0 && walk.top_named) {
                    start_helpers(walk);
                }
            }
            walk.path[length] = L'\0';
        }
        have_entry = FindNextFileW(listings[depth].get(), &entry);
    }
}

// A helper's walk, on its own stack, over the same top as the walk that started it.
DWORD WINAPI run_helper(void* parameter) {
    const RemovalHelper& helper = *static_cast<const RemovalHelper*>(parameter);
    const RemovalWalk& starter = *helper.starter;
    RemovalWalk walk;
    // The top's part of the starter's path, which its walk never changes, and the top's name.
    std::wmemcpy(walk.path, starter.path, starter.top_length);
    walk.path[starter.top_length] = L'\0';
    walk.top_length = starter.top_length;
    std::memcpy(walk.top_name, starter.top_name,
                sizeof(FILE_NAME_INFO) + as_name(starter.top_name).FileNameLength);
    walk.top_named = true;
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

} // namespace

void remove_directory_tree(const wchar_t* directory, RemovalWalk& walk, unsigned helpers) {
    std::size_t length = make_long_path(walk, directory);
    if (length == 0) {
        return;
    }
    WIN32_FIND_DATAW entry;
    // The directory's own entry, as its parent lists it: a link in its place is not entered
    // either.
    if (!find_first(walk, &entry)) {
        return;
    }
    name_top(walk, length);
    walk.posix_deletion_refused = false;
    if (!is_folder_to_enter(entry.dwFileAttributes)) {
        // A file in the directory's place must be known by the very name given: "\\?\C:"
        // followed by the name the system knows it by. (A link that Wine shows as a file is
        // known by its target's name.)
        const FILE_NAME_INFO& top = as_name(walk.top_name);
        walk.top_named = walk.top_named && walk.path[5] == L':' &&
                         same_text(top.FileName, top.FileNameLength / sizeof(wchar_t),
                                   walk.path + 6, length - 6);
        walk.top_length = length;
        remove_file_or_link(walk, entry.dwFileAttributes);
        return;
    }

    walk.helpers_wanted = helpers < removal_helper_capacity ? helpers : removal_helper_capacity;
    walk.files_met = 0;
    walk.bytes_met = 0;
    walk.shares = 1;
    walk.share = 0;
    walk_below_top(walk);
    if (walk.shares == 1) {
        return;
    }
    // The helpers have done their shares: what they left, and every folder, goes now.
    for (UniqueHandle& helper : walk.helper_threads) {
        if (helper) {
            WaitForSingleObject(helper.get(), INFINITE);
            helper.reset();
        }
    }
    walk.shares = 1;
    walk.path[walk.top_length] = L'\0';
    walk_below_top(walk);
}
