#include "launcher/run_target.h"

#include "platform/path.h"
#include "rundir/cache_directory.h"
#include "rundir/target_dir.h"
#include "rundir/target_template.h"
#include "rundir/template_expansion.h"

#include <cstddef>
#include <cwchar>

namespace {

// The cache template with the per-run values of its siblings added, into sibling.
const wchar_t* cache_sibling_template(const wchar_t* cache_template, wchar_t* sibling) {
    const std::size_t length = std::wcslen(cache_template);
    const std::size_t suffix = std::wcslen(cache_sibling_suffix);
    if (length + suffix + 1 > sibling_template_capacity) {
        return nullptr;
    }
    std::wmemcpy(sibling, cache_template, length);
    std::wmemcpy(sibling + length, cache_sibling_suffix, suffix + 1);
    return sibling;
}

} // namespace

bool builds_a_cache() {
    return !is_per_run_template(built_target_template());
}

const wchar_t* per_run_target_template(PerRunTemplate& per_run) {
    const wchar_t* built = built_target_template();
    if (!builds_a_cache()) {
        return built;
    }
    return cache_sibling_template(built, per_run.sibling);
}

LaunchError expand_target_dir(wchar_t* target_dir, const wchar_t* target_template) {
    if (const LaunchError error =
            expand_template_path(target_dir, target_template, target_dir_capacity)) {
        return error;
    }
    // Without its own drive or share a run directory would land wherever the current drive or
    // directory happens to be.
    if (!names_its_root(target_dir)) {
        return launch_error(LaunchErrorKind::template_unexpandable, 0, target_template);
    }
    return {};
}

bool is_per_run_directory(const wchar_t* path) {
    PerRunTemplate per_run;
    const wchar_t* target_template = per_run_target_template(per_run);
    return target_template != nullptr && path_has_folder(path) &&
           matches_name_form(path_leaf(path), template_last_name(target_template));
}
