#include "rundir/cache_tree_check.h"

#include "common/payload_names.h"
#include "platform/relative_file.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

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

// A record as the tree must show it: its name (aligned units), the name's sort key, and its
// size.
struct Expected {
    const char16_t* name;
    const char16_t* key;
    std::uint32_t units;
    std::uint64_t size;
};

// The sort key of a name: the file system's comparison, unit by unit in upper case, with the
// separator below every unit that a name may hold (the name rule refuses U+0000). In this
// order the records below one folder follow each other, and within them each entry of the
// folder comes where its own name sorts among its siblings.
void make_key(const char16_t* name, std::size_t units, char16_t* key) {
    for (std::size_t i = 0; i < units; ++i) {
        key[i] = name[i] == u'\\' ? u'\0' : payload_name_upcase(name[i]);
    }
}

int compare_keys(const char16_t* a, std::size_t a_units, const char16_t* b, std::size_t b_units) {
    const std::size_t common = a_units < b_units ? a_units : b_units;
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return a_units == b_units ? 0 : (a_units < b_units ? -1 : 1);
}

// An entry that a listing found.
struct Found {
    std::size_t key_at; // in the thread's key units
    std::size_t length;
    DWORD attributes;
    std::uint64_t size;
};

// A folder to list: the records below it, [begin, end) of the sorted records, whose names
// continue with the folder's entries at offset. The handle is the taker's to close.
struct Folder {
    HANDLE handle;
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t offset;
};

// One check, shared by its threads: the folders found and not yet listed form a queue that
// any thread takes from and adds to; the check ends when every folder found has been listed,
// or at the first difference.
struct Check {
    const Expected* expected;
    Folder* folders;
    std::uint32_t capacity;
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    std::uint32_t pushed;
    std::uint32_t taken;
    std::uint32_t finished;
    bool failed;
};

// What one thread lists with.
struct Lister {
    unsigned char* listing;
    HeapArray<Found> found;
    HeapArray<char16_t> keys;
};

bool push_folder(Check& check, const Folder& folder) {
    AcquireSRWLockExclusive(&check.lock);
    const bool room = check.pushed < check.capacity;
    if (room) {
        check.folders[check.pushed++] = folder;
    }
    ReleaseSRWLockExclusive(&check.lock);
    if (room) {
        WakeConditionVariable(&check.changed);
    }
    return room;
}

// Reads every entry of the folder into lister, sorted by name.
bool list_folder(HANDLE folder, Lister& lister) {
    lister.found.count = 0;
    lister.keys.count = 0;
    while (next_directory_entries(folder, lister.listing, listing_room)) {
        for (std::size_t at = 0;;) {
            const auto& entry = *reinterpret_cast<const FILE_FULL_DIR_INFO*>(lister.listing + at);
            const std::size_t length = entry.FileNameLength / sizeof(wchar_t);
            const bool dots =
                (length == 1 && entry.FileName[0] == L'.') ||
                (length == 2 && entry.FileName[0] == L'.' && entry.FileName[1] == L'.');
            if (!dots) {
                make_key(reinterpret_cast<const char16_t*>(entry.FileName), length,
                         lister.keys.room_for(length));
                *lister.found.room_for(1) = {lister.keys.count, length, entry.FileAttributes,
                                             static_cast<std::uint64_t>(entry.EndOfFile.QuadPart)};
                lister.keys.count += length;
                ++lister.found.count;
            }
            if (entry.NextEntryOffset == 0) {
                break;
            }
            at += entry.NextEntryOffset;
        }
    }
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES && error != ERROR_FILE_NOT_FOUND) {
        return false;
    }
    const char16_t* keys = lister.keys.items;
    std::sort(lister.found.items, lister.found.items + lister.found.count,
              [keys](const Found& a, const Found& b) {
                  return compare_keys(keys + a.key_at, a.length, keys + b.key_at, b.length) < 0;
              });
    return true;
}

// Lists one folder and compares its entries, in order, with those that its records imply; a
// folder among them is opened by its name inside this one and queued.
bool check_folder(Check& check, const Folder& folder, Lister& lister) {
    if (!list_folder(folder.handle, lister)) {
        return false;
    }
    const char16_t* keys = lister.keys.items;
    const Expected* const expected = check.expected;
    const std::uint32_t offset = folder.offset;
    std::size_t k = 0;
    for (std::uint32_t i = folder.begin; i < folder.end;) {
        const char16_t* entry = expected[i].name + offset;
        const char16_t* key = expected[i].key + offset;
        const std::uint32_t rest = expected[i].units - offset;
        std::uint32_t length = 0;
        while (length < rest && key[length] != u'\0') {
            ++length;
        }
        const bool is_folder = length < rest;
        // A folder's records follow each other: the next ones that go on with its name and a
        // separator.
        std::uint32_t next = i + 1;
        while (is_folder && next < folder.end && expected[next].units > offset + length &&
               compare_keys(expected[next].key + offset, length + 1, key, length + 1) == 0) {
            ++next;
        }
        if (k == lister.found.count) {
            return false;
        }
        const Found& found = lister.found.items[k++];
        if (compare_keys(keys + found.key_at, found.length, key, length) != 0 ||
            (found.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            ((found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != is_folder) {
            return false;
        }
        if (is_folder) {
            UniqueFileHandle below(open_relative(folder.handle,
                                                 reinterpret_cast<const wchar_t*>(entry), length,
                                                 folder_access, folder_share, FILE_DIRECTORY_FILE));
            if (!below || !push_folder(check, {below.get(), i, next, offset + length + 1})) {
                return false;
            }
            below.release();
        } else if (found.size != expected[i].size) {
            return false;
        }
        i = next;
    }
    return k == lister.found.count;
}

// Takes folders until none is left or a difference is found.
void take_folders(Check& check) {
    Lister lister;
    lister.listing = static_cast<unsigned char*>(std::malloc(listing_room));
    if (lister.listing == nullptr) {
        std::abort();
    }
    AcquireSRWLockExclusive(&check.lock);
    for (;;) {
        while (!check.failed && check.taken == check.pushed && check.finished < check.pushed) {
            SleepConditionVariableSRW(&check.changed, &check.lock, INFINITE, 0);
        }
        if (check.failed || check.finished == check.pushed) {
            break;
        }
        const Folder folder = check.folders[check.taken++];
        ReleaseSRWLockExclusive(&check.lock);
        const bool same = check_folder(check, folder, lister);
        CloseHandle(folder.handle);
        AcquireSRWLockExclusive(&check.lock);
        ++check.finished;
        if (!same) {
            check.failed = true;
        }
        if (!same || check.finished == check.pushed) {
            WakeAllConditionVariable(&check.changed);
        }
    }
    ReleaseSRWLockExclusive(&check.lock);
    std::free(lister.listing);
}

DWORD WINAPI run_helper(void* parameter) {
    take_folders(*static_cast<Check*>(parameter));
    return 0;
}

// The number of folders below the top that the sorted records imply.
std::uint32_t count_folders(const Expected* expected, std::uint32_t count) {
    std::uint32_t folders = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Expected& record = expected[i];
        bool shared = i > 0;
        for (std::uint32_t at = 0; at < record.units; ++at) {
            if (record.name[at] != u'\\') {
                continue;
            }
            const Expected& previous = expected[i - (i > 0 ? 1 : 0)];
            shared = shared && at < previous.units &&
                     compare_keys(record.key, at + 1, previous.key, at + 1) == 0;
            if (!shared) {
                ++folders;
            }
        }
    }
    return folders;
}

} // namespace

bool cache_tree_matches(HANDLE tree, const PayloadIndex& index, unsigned threads) {
    const std::uint32_t count = index.record_count;
    // The names where they lie in the payload are not aligned for units.
    const std::size_t name_bytes = (std::size_t{index.name_units} + 1) * sizeof(char16_t);
    UniqueMalloc<char16_t> names(static_cast<char16_t*>(std::malloc(name_bytes)));
    UniqueMalloc<char16_t> keys(static_cast<char16_t*>(std::malloc(name_bytes)));
    UniqueMalloc<Expected> expected(
        static_cast<Expected*>(std::malloc(std::size_t{count} * sizeof(Expected))));
    if (!names || !keys || !expected) {
        std::abort();
    }
    std::memcpy(names.get(), index.names, std::size_t{index.name_units} * sizeof(char16_t));
    make_key(names.get(), index.name_units, keys.get());
    for (std::uint32_t i = 0; i < count; ++i) {
        const PayloadIndexRecord record = payload_index_record(index, i);
        expected.get()[i] = {names.get() + record.name_offset, keys.get() + record.name_offset,
                             record.name_units, record.size};
    }
    std::sort(expected.get(), expected.get() + count, [](const Expected& a, const Expected& b) {
        return compare_keys(a.key, a.units, b.key, b.units) < 0;
    });
    const std::uint32_t folder_count = count_folders(expected.get(), count);
    UniqueMalloc<Folder> folders(
        static_cast<Folder*>(std::malloc((std::size_t{folder_count} + 1) * sizeof(Folder))));
    if (!folders) {
        std::abort();
    }
    // A handle of its own, listed from its start.
    const HANDLE top =
        open_relative(tree, L"", 0, folder_access, folder_share, FILE_DIRECTORY_FILE);
    if (top == INVALID_HANDLE_VALUE) {
        return false;
    }
    Check check{};
    check.expected = expected.get();
    check.folders = folders.get();
    check.capacity = folder_count + 1;
    InitializeSRWLock(&check.lock);
    InitializeConditionVariable(&check.changed);
    check.folders[check.pushed++] = {top, 0, count, 0};

    const unsigned most = threads < cache_check_max_threads ? threads : cache_check_max_threads;
    const unsigned helper_count =
        folder_count < folders_before_check_helpers || most == 0 ? 0 : most - 1;
    UniqueHandle helpers[cache_check_max_threads];
    for (unsigned i = 0; i < helper_count; ++i) {
        helpers[i].reset(CreateThread(nullptr, 0, run_helper, &check, 0, nullptr));
    }
    take_folders(check);
    for (UniqueHandle& helper : helpers) {
        if (helper) {
            WaitForSingleObject(helper.get(), INFINITE);
        }
    }
    // Folders queued but not listed once a difference was found.
    for (std::uint32_t i = check.taken; i < check.pushed; ++i) {
        CloseHandle(check.folders[i].handle);
    }
    return !check.failed && check.finished == check.pushed;
}
