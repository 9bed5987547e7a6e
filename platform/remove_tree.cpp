#include "platform/remove_tree.h"

#include "platform/path.h"
#include "platform/relative_file.h"
#include "platform/removal_entries.h"
#include "platform/removal_path.h"
#include "platform/removal_walk_state.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

static_assert(sizeof(WalkState) <= removal_walk_room, "a walk's state fits its room");
static_assert(alignof(WalkState) <= 16, "a walk's room is aligned for its state");

namespace {

// A tree with fewer files than this, and fewer bytes in them than the next, goes on the
// caller's thread alone: starting helpers would cost more than they save. Under Wine a large
// file takes long to go in proportion to its size, so a tree of few but large files gains from
// helpers too (the benchmark's DLL tree; the removal's entry in bench/README.md has the
// figures).
constexpr std::size_t files_before_helpers = 128;
constexpr std::uint64_t bytes_before_helpers = std::uint64_t{16} << 20;
// A helper's walk lives on its stack.
constexpr SIZE_T helper_stack_size = sizeof(RemovalWalk) + 256 * 1024;

// Appends a backslash and the name (length units) to walk.below. False for a folder's "." and
// ".." entries and for a name that does not fit.
bool append_name(WalkState& walk, const wchar_t* name, std::size_t length) {
    if (length == 0 || is_dot_entry(name, length)) {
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

void cut_name(WalkState& walk) {
    while (walk.below_length > 0 && walk.below[walk.below_length - 1] != L'\\') {
        --walk.below_length;
    }
    if (walk.below_length > 0) {
        --walk.below_length;
    }
    walk.below[walk.below_length] = L'\0';
}

// Whether the entry of that name is this walk's to delete. A walk that shares the tree with
// helper threads takes the names that hash to its share; every walker lists the whole tree and
// sees the same names, so each file falls to exactly one of them.
bool is_own_share(const WalkState& walk, const wchar_t* name, std::size_t length) {
    if (walk.shares == 1) {
        return true;
    }
    std::uint32_t hash = 2166136261u; // FNV-1a
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<std::uint32_t>(name[i])) * 16777619u;
    }
    return hash % walk.shares == walk.share;
}

void start_helpers(WalkState& walk);

// The folder at depth is listed from its first entry on.
void begin_listing(WalkState& walk, std::size_t depth) {
    if (depth < batched_listing_levels) {
        walk.batches[depth].next = no_listed_entry;
    }
}

// The next entry of the folder at depth into walk.listed; false at the end of its listing. A
// level whose batch the system cannot fill (an entry larger than the batch) goes on an entry at
// a time from where the handle stands.
bool next_listed_entry(WalkState& walk, std::size_t depth) {
    const HANDLE folder = walk.folders[depth].get();
    if (depth >= batched_listing_levels || walk.batches[depth].next == unbatched_listing) {
        return next_directory_entry(folder, walk.listed);
    }
    ListingBatch& batch = walk.batches[depth];
    if (batch.next == no_listed_entry) {
        if (!next_directory_entries(folder, batch.entries, sizeof batch.entries)) {
            if (GetLastError() == ERROR_NO_MORE_FILES) {
                return false;
            }
            batch.next = unbatched_listing;
            return next_directory_entry(folder, walk.listed);
        }
        batch.next = 0;
    }
    const auto& entry = *reinterpret_cast<const FILE_FULL_DIR_INFO*>(batch.entries + batch.next);
    std::memcpy(walk.listed, &entry, offsetof(FILE_FULL_DIR_INFO, FileName) + entry.FileNameLength);
    batch.next = entry.NextEntryOffset == 0 ? no_listed_entry : batch.next + entry.NextEntryOffset;
    return true;
}

// Walks everything below the top, deleting the files and links of the walk's share. Folders go
// only when the walk has the tree to itself: while it is shared, another walker may still have
// files in them. Each level is listed through a handle of its own, which keeps the listing's
// position: the top's too, opened afresh, as every walker needs its own.
void walk_below_top(WalkState& walk) {
    UniqueFileHandle* const folders = walk.folders;
    std::size_t depth = 0;
    walk.below_length = 0;
    walk.below[0] = L'\0';
    folders[0] =
        UniqueFileHandle(open_relative(walk.top, L"", 0, listing_access, share_all, as_directory));
    if (!folders[0]) {
        return;
    }
    begin_listing(walk, 0);
    const auto& entry = *reinterpret_cast<const FILE_FULL_DIR_INFO*>(walk.listed);
    for (;;) {
        if (!next_listed_entry(walk, depth)) {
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
        if (is_plain_directory(attributes)) {
            UniqueFileHandle inner = enter_folder(walk, folders[depth].get());
            if (inner) {
                folders[++depth] = std::move(inner);
                begin_listing(walk, depth);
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
    const WalkState& starter = *helper.starter;
    RemovalWalk own;
    WalkState& walk = walk_state(own);
    walk.top = starter.top;
    std::memcpy(walk.top_name, starter.top_name,
                sizeof(FILE_NAME_INFO) +
                    reinterpret_cast<const FILE_NAME_INFO*>(starter.top_name)->FileNameLength);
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
void start_helpers(WalkState& walk) {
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

RemovalWalk::RemovalWalk() {
    new (room_) WalkState;
}

RemovalWalk::~RemovalWalk() {
    walk_state(*this).~WalkState();
}

WalkState& walk_state(RemovalWalk& walk) {
    return *std::launder(reinterpret_cast<WalkState*>(walk.room_));
}

HANDLE open_top_for_removal(HANDLE folder, const wchar_t* name, RemovalWalk& walk) {
    return open_top(walk_state(walk), folder, name);
}

bool is_known_by_name_in(HANDLE folder, HANDLE entry, const wchar_t* name, RemovalWalk& walk) {
    return is_known_by_name_in(walk_state(walk), folder, entry, name, std::wcslen(name));
}

RemovalOutcome remove_opened_tree(UniqueFileHandle top, RemovalWalk& removal, unsigned helpers) {
    WalkState& walk = walk_state(removal);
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

RemovalOutcome remove_directory_tree(const wchar_t* directory, RemovalWalk& removal,
                                     unsigned helpers) {
    WalkState& walk = walk_state(removal);
    if (!removal_start(directory, walk.folder_path, walk.top_leaf)) {
        return RemovalOutcome::refused;
    }
    const UniqueFileHandle folder(CreateFileW(walk.folder_path, FILE_READ_ATTRIBUTES, share_all,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                              nullptr));
    if (!folder) {
        return outcome_of_failed_open(GetLastError());
    }
    UniqueFileHandle top(open_top(walk, folder.get(), walk.top_leaf));
    if (!top) {
        return outcome_of_failed_open(GetLastError());
    }
    return remove_opened_tree(std::move(top), removal, helpers);
}
