#include "launcher/run_target.h"

#include "rundir/target_dir.h"
#include "rundir/template_expansion.h"

const wchar_t target_template[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

namespace {

// "X:\" or "\\": a path that names its drive or share. Without one, a run directory would
// land wherever the current drive or directory happens to be.
bool names_its_root(const wchar_t* path) {
    const bool drive =
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && path[2] == L'\\';
    return drive || (path[0] == L'\\' && path[1] == L'\\');
}

} // namespace

LaunchError expand_target_dir(wchar_t* target_dir) {
    if (const LaunchError error =
            expand_template_path(target_dir, target_template, target_dir_capacity)) {
        return error;
    }
    if (!names_its_root(target_dir)) {
        return launch_error(LaunchErrorKind::template_unexpandable, 0, target_template);
    }
    return {};
}
