#include "launcher/cleaner.h"

#include "launcher/run_target.h"
#include "platform/environment.h"
#include "platform/remove_tree.h"
#include "platform/unique_handle.h"
#include "rundir/run_identity.h"

#include <cwchar>

namespace {

// As the end-of-run removal: a directory that a process has just let go of may still be seen
// held for a moment, and files of a process that has just ended may still be open.
constexpr int removal_attempts = 21;
constexpr DWORD removal_pause_ms = 100;
constexpr int held_looks = 5;
constexpr DWORD held_look_pause_ms = 20;

bool directory_exists(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The removal would compete with the parent's own end, and the parent's process is what the
// caller waits for. An id that names no process, or another one, costs at most the bound.
void wait_for_parent_end() {
    const UniqueWideString text = get_environment_value("BRUVIK_ONEFILE_PARENT");
    const unsigned long id = std::wcstoul(text.get(), nullptr, 10);
    const UniqueHandle parent(OpenProcess(SYNCHRONIZE, FALSE, id));
    if (parent) {
        WaitForSingleObject(parent.get(), cleaner_parent_wait_ms);
    }
}

// Every attempt opens the directory afresh inside its folder, with every check of the removal:
// nothing found by one attempt is trusted by the next.
bool remove_run_directory_once_free(const wchar_t* directory, RemovalWalk& walk) {
    int held_seen = 0;
    for (int attempt = 0; attempt < removal_attempts; ++attempt) {
        const RemovalOutcome outcome = remove_directory_tree(directory, walk, removal_helpers);
        if (outcome == RemovalOutcome::refused || outcome == RemovalOutcome::absent) {
            return outcome == RemovalOutcome::absent;
        }
        if (outcome == RemovalOutcome::held && ++held_seen == held_looks) {
            return false; // a live run holds it: its last process removes it
        }
        if (!directory_exists(directory)) {
            return true;
        }
        Sleep(outcome == RemovalOutcome::held ? held_look_pause_ms : removal_pause_ms);
    }
    return false;
}

} // namespace

bool cleaner_role_requested() {
    return static_cast<bool>(get_environment_value(cleaner_variable));
}

int run_cleaner(LauncherState& state) {
    // Anything but the exact forms could lead the template's expansion out of the temp folder.
    const wchar_t* target_template = per_run_target_template();
    if (target_template == nullptr || !inherited_run_identity_exact() ||
        expand_target_dir(state.target_dir, target_template)) {
        return cleaner_refused;
    }
    if (!is_per_run_directory(state.target_dir)) {
        return cleaner_refused;
    }
    wait_for_parent_end();
    before_cleaner_removal();
    return remove_run_directory_once_free(state.target_dir, state.cleanup_walk) ? cleaner_done
                                                                                : cleaner_refused;
}
