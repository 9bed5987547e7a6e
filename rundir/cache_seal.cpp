#include "rundir/cache_seal.h"

#include "platform/relative_file.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr wchar_t seal_header[] = L"bruvik-onefile seal 1\n";
// No tree that a payload unpacks comes near this; a larger seal is none of ours.
constexpr std::uint64_t seal_size_limit = 256ull * 1024 * 1024;
// Room for a listing call's entries; at least directory_entry_room.
constexpr std::size_t listing_room = 4 * directory_entry_room;

constexpr ACCESS_MASK folder_access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE;
constexpr ULONG folder_share = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Items on the heap, in an array that doubles as it fills; an exhausted heap ends the process,
// as everywhere in the launcher.
template <typename Item>
struct HeapArray {
    Item* items = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;

    HeapArray() = default;
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;
    ~HeapArray() { std::free(items); }

    // Room for more items after the count; returns where they go.
    Item* room_for(std::size_t more) {
        if (count + more > capacity) {
            std::size_t grown = capacity < 64 ? 64 : capacity * 2;
            while (grown < count + more) {
                grown *= 2;
            }
            auto* larger = static_cast<Item*>(std::realloc(items, grown * sizeof(Item)));
            if (larger == nullptr) {
                std::abort();
            }
            items = larger;
            capacity = grown;
        }
        return items + count;
    }
};

// The seal's text, UTF-16 units.
struct SealText {
    HeapArray<wchar_t> units;

    void append(const wchar_t* text, std::size_t count) {
        std::wmemcpy(units.room_for(count), text, count);
        units.count += count;
    }
    void append(wchar_t unit) { append(&unit, 1); }
};

struct Entry {
    wchar_t* name;
    std::size_t length;
    std::uint64_t size;
    wchar_t kind; // 'F' file, 'D' folder, 'L' link or anything else
};

// One folder's entries, sorted, each name an owned copy.
struct FolderEntries {
    HeapArray<Entry> list;

    FolderEntries() = default;
    FolderEntries(const FolderEntries&) = delete;
    FolderEntries& operator=(const FolderEntries&) = delete;
    ~FolderEntries() {
        for (std::size_t i = 0; i < list.count; ++i) {
            std::free(list.items[i].name);
        }
    }

    void add(const FILE_FULL_DIR_INFO& found) {
        const std::size_t length = found.FileNameLength / sizeof(wchar_t);
        if ((length == 1 && found.FileName[0] == L'.') ||
            (length == 2 && found.FileName[0] == L'.' && found.FileName[1] == L'.')) {
            return;
        }
        Entry* entry = list.room_for(1);
        auto* name = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
        if (name == nullptr) {
            std::abort();
        }
        std::wmemcpy(name, found.FileName, length);
        name[length] = L'\0';
        const DWORD attributes = found.FileAttributes;
        wchar_t kind = L'F';
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            kind = L'L';
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            kind = L'D';
        }
        *entry = {name, length, static_cast<std::uint64_t>(found.EndOfFile.QuadPart), kind};
        ++list.count;
    }
};

int by_name(const void* a, const void* b) {
    return std::wcscmp(static_cast<const Entry*>(a)->name, static_cast<const Entry*>(b)->name);
}

// The entries of the folder that folder is open on, from one listing, sorted by name.
bool list_folder(HANDLE folder, unsigned char* listing, FolderEntries& found) {
    while (next_directory_entries(folder, listing, listing_room)) {
        for (std::size_t at = 0;;) {
            const auto& entry = *reinterpret_cast<const FILE_FULL_DIR_INFO*>(listing + at);
            found.add(entry);
            if (entry.NextEntryOffset == 0) {
                break;
            }
            at += entry.NextEntryOffset;
        }
    }
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES && error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
        return false;
    }
    std::qsort(found.list.items, found.list.count, sizeof(Entry), by_name);
    return true;
}

// Appends the description of the folder that folder is open on and of every folder below it;
// false at a link, or a folder that cannot be opened or listed. The depth is bounded by the
// names' length, a few hundred levels.
bool describe_folder(HANDLE folder, unsigned char* listing, SealText& text) {
    FolderEntries found;
    if (!list_folder(folder, listing, found)) {
        return false;
    }
    for (std::size_t i = 0; i < found.list.count; ++i) {
        const Entry& entry = found.list.items[i];
        if (entry.kind == L'L') {
            return false;
        }
        text.append(entry.kind);
        text.append(entry.name, entry.length + 1);
        if (entry.kind == L'F') {
            for (int part = 0; part < 4; ++part) {
                text.append(static_cast<wchar_t>(entry.size >> (16 * part)));
            }
        }
    }
    text.append(L'/');
    for (std::size_t i = 0; i < found.list.count; ++i) {
        const Entry& entry = found.list.items[i];
        if (entry.kind != L'D') {
            continue;
        }
        const UniqueFileHandle below(open_relative(folder, entry.name, entry.length, folder_access,
                                                   folder_share, FILE_DIRECTORY_FILE));
        if (!below || !describe_folder(below.get(), listing, text)) {
            return false;
        }
    }
    return true;
}

// The seal as it would be written for the tree below top now.
bool describe_cache(HANDLE top, const wchar_t* payload_id, SealText& text) {
    text.append(seal_header, std::wcslen(seal_header));
    text.append(payload_id, std::wcslen(payload_id));
    text.append(L'\n');
    auto* listing = static_cast<unsigned char*>(std::malloc(listing_room));
    if (listing == nullptr) {
        std::abort();
    }
    const UniqueFileHandle tree(open_relative(top, cache_tree_name, std::wcslen(cache_tree_name),
                                              folder_access, folder_share, FILE_DIRECTORY_FILE));
    const bool described = tree && describe_folder(tree.get(), listing, text);
    std::free(listing);
    return described;
}

// Whether top holds the tree and the seal and nothing else.
bool holds_tree_and_seal_only(HANDLE top) {
    auto* listing = static_cast<unsigned char*>(std::malloc(listing_room));
    if (listing == nullptr) {
        std::abort();
    }
    FolderEntries found;
    const bool listed = list_folder(top, listing, found);
    std::free(listing);
    // Sorted: "app" before "seal".
    const Entry* entries = found.list.items;
    return listed && found.list.count == 2 && entries[0].kind == L'D' &&
           std::wcscmp(entries[0].name, cache_tree_name) == 0 && entries[1].kind == L'F' &&
           std::wcscmp(entries[1].name, cache_seal_name) == 0;
}

bool write_all(HANDLE file, const void* bytes, std::size_t size) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, at, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        at += written;
        size -= written;
    }
    return true;
}

} // namespace

LaunchError write_cache_seal(HANDLE top, const wchar_t* payload_id) {
    SealText text;
    if (!describe_cache(top, payload_id, text)) {
        return launch_error(LaunchErrorKind::unpack_failed, GetLastError());
    }
    const UniqueFileHandle seal(create_relative(top, cache_seal_name, std::wcslen(cache_seal_name),
                                                GENERIC_WRITE, 0, FILE_NON_DIRECTORY_FILE));
    // Flushed before the directory is put in place: a seal that a later start finds is whole.
    if (!seal || !write_all(seal.get(), text.units.items, text.units.count * sizeof(wchar_t)) ||
        !FlushFileBuffers(seal.get())) {
        return launch_error(LaunchErrorKind::unpack_failed, GetLastError());
    }
    return {};
}

bool cache_seal_matches(HANDLE top, const wchar_t* payload_id) {
    if (!holds_tree_and_seal_only(top)) {
        return false;
    }
    const UniqueFileHandle seal(open_relative(top, cache_seal_name, std::wcslen(cache_seal_name),
                                              GENERIC_READ, FILE_SHARE_READ,
                                              FILE_NON_DIRECTORY_FILE));
    LARGE_INTEGER size{};
    if (!seal || !GetFileSizeEx(seal.get(), &size) || size.QuadPart <= 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > seal_size_limit ||
        size.QuadPart % sizeof(wchar_t) != 0) {
        return false;
    }
    SealText now;
    if (!describe_cache(top, payload_id, now) ||
        now.units.count * sizeof(wchar_t) != static_cast<std::uint64_t>(size.QuadPart)) {
        return false;
    }
    // Compared in pieces as it is read, so that no second copy of a large seal is held.
    wchar_t piece[8192];
    for (std::size_t at = 0; at < now.units.count;) {
        const std::size_t count = now.units.count - at < 8192 ? now.units.count - at : 8192;
        DWORD got = 0;
        if (!ReadFile(seal.get(), piece, static_cast<DWORD>(count * sizeof(wchar_t)), &got,
                      nullptr) ||
            got == 0 || got % sizeof(wchar_t) != 0 ||
            std::wmemcmp(piece, now.units.items + at, got / sizeof(wchar_t)) != 0) {
            return false;
        }
        at += got / sizeof(wchar_t);
    }
    return true;
}
