#include "launcher/run_directory_proof.h"

#include "launcher/role.h"

#include "platform/unique_handle.h"
#include "rundir/run_directory_hold.h"
#include "rundir/run_identity.h"

#include <windows.h>

#include <cstdint>

namespace {

LaunchError not_proven() {
    return launch_error(LaunchErrorKind::run_directory_unproven);
}

} // namespace

LaunchError require_exact_run_identity() {
    if (!inherited_run_identity_exact()) {
        return not_proven();
    }
    return {};
}

LaunchError prove_run_directory(const wchar_t* target_dir, std::atomic<HANDLE>& hold) {
    unsigned long parent_id = 0;
    unsigned long long published = 0;
    if (!read_parent_id(parent_id) || !read_published_hold(published)) {
        return not_proven();
    }
    // Held before the comparison, so that what was compared is what stays: without delete
    // sharing the directory can be neither renamed nor replaced afterwards.
    UniqueFileHandle own(hold_run_directory(target_dir));
    if (!own) {
        return not_proven();
    }
    // The parent is checked again here, not trusted from the role's test: its id may have been
    // reused since.
    UniqueHandle parent;
    if (const LaunchError error = open_same_executable(parent_id, PROCESS_DUP_HANDLE, parent)) {
        return error;
    }
    if (!parent) {
        return not_proven();
    }
    UniqueHandle parents_hold;
    if (!DuplicateHandle(
            parent.get(), reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(published)),
            GetCurrentProcess(), parents_hold.put(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        parents_hold.release(); // what a failed call leaves there is no handle
        return not_proven();
    }
    if (!same_plain_directory(own.get(), parents_hold.get())) {
        return not_proven();
    }
    hold.store(own.release());
    return {};
}
