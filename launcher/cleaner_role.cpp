#include "launcher/cleaner.h"

#include "launcher/cleanup.h"
#include "launcher/role.h"
#include "launcher/run_target.h"
#include "platform/environment.h"
#include "platform/unique_handle.h"
#include "rundir/run_directory_hold.h"
#include "rundir/run_identity.h"

#include <cwchar>

namespace {

// The removal would compete with the parent's own end, and the parent's process is what the
// caller waits for. An id that names no process, or another one, costs at most the bound.
void wait_for_parent_end() {
    unsigned long id = 0;
    if (!read_parent_id(id)) {
        return;
    }
    const UniqueHandle parent(OpenProcess(SYNCHRONIZE, FALSE, id));
    if (parent) {
        WaitForSingleObject(parent.get(), cleaner_parent_wait_ms);
    }
}

} // namespace

bool cleaner_role_requested() {
    return static_cast<bool>(get_environment_value(cleaner_variable));
}

int run_cleaner(LauncherState& state) {
    // Anything but the exact forms could lead the template's expansion out of the temp folder.
    PerRunTemplate per_run;
    const wchar_t* target_template = per_run_target_template(per_run);
    if (target_template == nullptr || !inherited_run_identity_exact() ||
        expand_target_dir(state.target_dir, target_template)) {
        return cleaner_refused;
    }
    if (!is_per_run_directory(state.target_dir)) {
        return cleaner_refused;
    }
    wait_for_parent_end();
    before_cleaner_removal();
    // The end-of-run removal, with its retries and its test for a live run that holds the
    // directory (which then stays to that run).
    remove_run_directory(state, run_directory_held);
    return GetFileAttributesW(state.target_dir) == INVALID_FILE_ATTRIBUTES ? cleaner_done
                                                                           : cleaner_refused;
}
