#include "rundir/cache_directory.h"

#include "platform/file_identity.h"
#include "platform/relative_file.h"
#include "platform/user_only_security.h"
#include "rundir/cache_seal.h"
#include "rundir/cache_tree_check.h"
#include "rundir/run_directory_hold.h"
#include "rundir/stale_run_sweep.h"

#include <cwchar>
#include <utility>

namespace {

// Enough to list the directory, read its security and open what it holds; no DELETE, so that
// holders do not keep each other out.
constexpr ACCESS_MASK use_access =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE | READ_CONTROL;
// Holders share everything but deletion: no rename, no removal while any of them lives.
constexpr ULONG hold_share = FILE_SHARE_READ | FILE_SHARE_WRITE;

const wchar_t* leaf_of(const wchar_t* path) {
    const wchar_t* separator = std::wcsrchr(path, L'\\');
    return separator == nullptr ? path : separator + 1;
}

HANDLE open_in_folder(HANDLE folder, const wchar_t* name, ACCESS_MASK access, ULONG share) {
    return open_relative(folder, name, std::wcslen(name), access, share, FILE_DIRECTORY_FILE);
}

LaunchError unpack_error() {
    return launch_error(LaunchErrorKind::unpack_failed, GetLastError());
}

// Makes folder and whatever of its parents is missing, each level in turn, so that the level
// that cannot be made is the one reported: its path goes into unmade, which the failure names.
// folder is cut at its backslashes on the way up and restored on the way down.
LaunchError make_folders(wchar_t* folder, wchar_t* unmade) {
    const std::size_t length = std::wcslen(folder);
    std::size_t end = length;
    // Up to the first level that exists or can be made.
    for (;;) {
        if (CreateDirectoryW(folder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
            break;
        }
        const DWORD error = GetLastError();
        wchar_t* const separator = std::wcsrchr(folder, L'\\');
        if (error != ERROR_PATH_NOT_FOUND || separator == nullptr || separator <= folder + 2) {
            std::wmemcpy(unmade, folder, std::wcslen(folder) + 1);
            return launch_error(LaunchErrorKind::folder_unusable, error, unmade);
        }
        *separator = L'\0';
        end = static_cast<std::size_t>(separator - folder);
    }
    // Then down again, each level below it.
    while (end < length) {
        folder[end] = L'\\';
        end += std::wcslen(folder + end);
        if (!CreateDirectoryW(folder, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            const DWORD error = GetLastError();
            std::wmemcpy(unmade, folder, end + 1);
            return launch_error(LaunchErrorKind::folder_unusable, error, unmade);
        }
    }
    return {};
}

// The seal of payload_id beside the tree that index describes, and nothing else.
bool cache_matches(HANDLE top, const wchar_t* payload_id, const PayloadIndex& index) {
    if (!cache_seal_matches(top, payload_id)) {
        return false;
    }
    const UniqueFileHandle tree(open_relative(top, cache_tree_name, std::wcslen(cache_tree_name),
                                              FILE_LIST_DIRECTORY | FILE_TRAVERSE, hold_share,
                                              FILE_DIRECTORY_FILE));
    return tree && cache_tree_matches(tree.get(), index);
}

} // namespace

LaunchError open_cache_folder(CacheDirectory& cache) {
    wchar_t folder[target_dir_capacity];
    const std::size_t length = static_cast<std::size_t>(leaf_of(cache.path) - cache.path);
    if (length < 2) {
        return launch_error(LaunchErrorKind::unpack_failed, ERROR_BAD_PATHNAME);
    }
    std::wmemcpy(folder, cache.path, length - 1);
    folder[length - 1] = L'\0';
    for (int attempt = 0; attempt < 2; ++attempt) {
        cache.folder.reset(
            CreateFileW(folder, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (cache.folder || attempt == 1) {
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            break;
        }
        if (const LaunchError made = make_folders(folder, cache.unmade_folder)) {
            return made;
        }
    }
    if (!cache.folder) {
        return unpack_error();
    }
    return {};
}

CacheState open_cache_directory(CacheDirectory& cache, const wchar_t* payload_id,
                                const PayloadIndex& index, RemovalWalk& walk) {
    // A first start hands its directory over from the handle that moved it into place, and a
    // replacement holds it for its removal: either keeps holds out for a moment only.
    constexpr int busy_tries = 100;
    constexpr DWORD busy_pause_ms = 10;
    for (int attempt = 1;; ++attempt) {
        cache.top.reset(
            open_in_folder(cache.folder.get(), leaf_of(cache.path), use_access, hold_share));
        if (cache.top || GetLastError() != ERROR_SHARING_VIOLATION || attempt == busy_tries) {
            break;
        }
        Sleep(busy_pause_ms);
    }
    if (!cache.top) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? CacheState::missing
                                                                              : CacheState::foreign;
    }
    CacheState state = CacheState::ready;
    // Under Wine a link in the directory's place is opened as what it points to, which the
    // system knows by that name.
    if (!is_known_by_name_in(cache.folder.get(), cache.top.get(), leaf_of(cache.path), walk) ||
        !opens_plain_directory(cache.top.get())) {
        state = CacheState::foreign;
    } else {
        switch (directory_trust(cache.top.get())) {
        case DirectoryTrust::own:
            state = cache_matches(cache.top.get(), payload_id, index) ? CacheState::ready
                                                                      : CacheState::damaged;
            break;
        case DirectoryTrust::open_to_others:
            state = CacheState::damaged;
            break;
        case DirectoryTrust::foreign_owner:
        case DirectoryTrust::unknown:
            state = CacheState::foreign;
            break;
        }
    }
    if (state != CacheState::ready) {
        cache.top.reset();
    }
    return state;
}

bool replace_cache_directory(CacheDirectory& cache, RemovalWalk& walk) {
    UniqueFileHandle top(open_top_for_removal(cache.folder.get(), leaf_of(cache.path), walk));
    if (!top) {
        return false;
    }
    // Checked again on the handle that removes it: the name may have been taken meanwhile.
    if (directory_trust(top.get()) == DirectoryTrust::foreign_owner) {
        return false;
    }
    // An index that no sweep of this process reaches.
    wchar_t swept[swept_name_capacity];
    make_swept_name(swept, 9999);
    if (!rename_relative(top.get(), cache.folder.get(), swept)) {
        return false;
    }
    return remove_opened_tree(std::move(top), walk) == RemovalOutcome::removed;
}

LaunchError make_cache_sibling(CacheDirectory& cache) {
    UserOnlySecurity security;
    if (!make_user_only_security(security) ||
        !CreateDirectoryW(cache.sibling, &security.attributes)) {
        return unpack_error();
    }
    cache.top.reset(open_in_folder(cache.folder.get(), leaf_of(cache.sibling), use_access | DELETE,
                                   hold_share));
    if (!cache.top) {
        return unpack_error();
    }
    // Made by this process a moment ago; a swap meanwhile would show here.
    if (!opens_plain_directory(cache.top.get()) ||
        directory_trust(cache.top.get()) != DirectoryTrust::own) {
        return launch_error(LaunchErrorKind::unpack_failed, ERROR_ACCESS_DENIED);
    }
    return {};
}

LaunchError seal_and_place_cache(CacheDirectory& cache, const wchar_t* payload_id, bool& placed,
                                 RemovalWalk& walk) {
    placed = false;
    if (const LaunchError error = write_cache_seal(cache.top.get(), payload_id)) {
        return error;
    }
    if (rename_relative(cache.top.get(), cache.folder.get(), leaf_of(cache.path))) {
        // The handle that moved it has DELETE, which would keep every other start's hold out:
        // it is handed over to a hold like theirs, through one that shares deletion with it.
        UniqueFileHandle bridge(open_in_folder(cache.folder.get(), leaf_of(cache.path), use_access,
                                               hold_share | FILE_SHARE_DELETE));
        if (!bridge || !same_plain_directory(bridge.get(), cache.top.get())) {
            return unpack_error();
        }
        cache.top.reset();
        cache.top.reset(
            open_in_folder(cache.folder.get(), leaf_of(cache.path), use_access, hold_share));
        if (!cache.top || !same_plain_directory(bridge.get(), cache.top.get())) {
            return unpack_error();
        }
        placed = true;
        return {};
    }
    // Another start was first. The sibling is this run's own, sealed or not, and goes.
    cache.top.reset();
    UniqueFileHandle own(open_top_for_removal(cache.folder.get(), leaf_of(cache.sibling), walk));
    if (own) {
        remove_opened_tree(std::move(own), walk);
    }
    return {};
}
