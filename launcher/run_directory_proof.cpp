#include "launcher/run_directory_proof.h"

#include "launcher/role.h"

#include "common/launcher_state.h"
#include "platform/fatal.h"
#include "platform/unique_handle.h"
#include "rundir/run_directory_hold.h"
#include "rundir/run_identity.h"

#include <windows.h>

#include <cstdint>

namespace {

[[noreturn]] void not_proven() {
    fatal_error("Error, run directory not made by this run's parent.");
}

} // namespace

void require_exact_run_identity() {
    if (!inherited_run_identity_exact()) {
        not_proven();
    }
}

void prove_run_directory() {
    unsigned long parent_id = 0;
    unsigned long long published = 0;
    if (!read_parent_id(parent_id) || !read_published_hold(published)) {
        not_proven();
    }
    // Held before the comparison, so that what was compared is what stays: without delete
    // sharing the directory can be neither renamed nor replaced afterwards.
    UniqueFileHandle own(hold_run_directory(launcher_state.target_dir));
    if (!own) {
        not_proven();
    }
    // The parent is checked again here, not trusted from the role's test: its id may have been
    // reused since.
    const UniqueHandle parent = open_same_executable(parent_id, PROCESS_DUP_HANDLE);
    if (!parent) {
        not_proven();
    }
    UniqueHandle parents_hold;
    if (!DuplicateHandle(
            parent.get(), reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(published)),
            GetCurrentProcess(), parents_hold.put(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        parents_hold.release(); // what a failed call leaves there is no handle
        not_proven();
    }
    if (!same_plain_directory(own.get(), parents_hold.get())) {
        not_proven();
    }
    launcher_state.run_dir_hold.store(own.release());
}
